/*
 * Builds the expected pause lists exchange by exchange, the dial sequence reusing the list of a
 * single exchange.
 */
#include "dial_pauses.h"

namespace qdtest {

std::vector<useconds_t> exchangePauses(int notReady)
{
    std::vector<useconds_t> p{kSettlePause};
    p.insert(p.end(), static_cast<std::size_t>(notReady) + 1, kPollPause);
    p.push_back(kReplyPause);
    return p;
}

std::vector<useconds_t> sequencePauses(int exchanges)
{
    std::vector<useconds_t> p;
    for (int i = 0; i < exchanges; ++i) {
        // Index 7 is the eighth exchange, so sequencePauses(8) holds 8 * 3 + 1 = 25 pauses.
        if (i == 7) p.push_back(kBeforeDialPause);
        auto one = exchangePauses(0);
        p.insert(p.end(), one.begin(), one.end());
    }
    return p;
}

}  // namespace qdtest

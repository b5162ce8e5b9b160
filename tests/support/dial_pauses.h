// The pauses the dial asks for, as the pause recorder (pauses.h) gets them.
// The tests' own schedule, in microseconds: written here, not taken from the
// plug-in's table, so that a changed pause there fails the tests.
#pragma once

#include <sys/types.h>

#include <vector>

namespace qdtest {

constexpr useconds_t kSettlePause = 10000;       // after a command request
constexpr useconds_t kPollPause = 10000;         // after each notification read
constexpr useconds_t kReplyPause = 200000;       // after the reply request
constexpr useconds_t kBeforeDialPause = 300000;  // before the dial command, the eighth

// The pauses of one successful exchange after notReady not-ready notifications.
std::vector<useconds_t> exchangePauses(int notReady = 0);

// The pauses of the first `exchanges` exchanges of the dial sequence, each
// answered at once; the eighth, the dial command, is preceded by 300 ms.
std::vector<useconds_t> sequencePauses(int exchanges);

}  // namespace qdtest

// The pauses the dial asks for, as the pause recorder (pauses.h) gets them.
#pragma once

#include <sys/types.h>

#include <vector>

namespace qdtest {

// The pauses of one successful exchange after notReady not-ready notifications.
std::vector<useconds_t> exchangePauses(int notReady = 0);

// The pauses of the first `exchanges` exchanges of the dial sequence, each
// answered at once; the eighth, the dial command, is preceded by 300 ms.
std::vector<useconds_t> sequencePauses(int exchanges);

}  // namespace qdtest

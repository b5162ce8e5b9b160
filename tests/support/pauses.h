// Pauses recorded instead of slept: linking qdtest_pauses_static into a test
// binary replaces usleep() for the whole executable, the statically linked
// plug-in included. Each call returns at once and its request is kept here.
#pragma once

#include <sys/types.h>

#include <vector>

namespace qdtest {

// Every pause requested since the last clearPauses(), in microseconds, in order.
std::vector<useconds_t> pauses();
void clearPauses();

}  // namespace qdtest

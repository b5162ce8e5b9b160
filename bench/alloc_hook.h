// Counts heap allocations and tracks the peak of live heap bytes of the
// whole process: malloc and its relatives are replaced in the benchmark
// binary, so the allocations of every library (and of operator new, which
// calls malloc) pass through here.
#pragma once

#include <cstddef>

namespace qdbench {

struct HeapUse {
    long allocations = 0;     // calls that obtained memory
    std::size_t peakBytes = 0;  // highest live bytes above the level at start
};

// Starts a window: counts from zero, and the peak is taken relative to the
// bytes live now (blocks given back that are older than the window lower
// the level). Outside a window nothing is counted.
void heapWindowStart();
HeapUse heapWindowEnd();

}  // namespace qdbench

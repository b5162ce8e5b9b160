// malloc, calloc, realloc, free and the aligned forms over glibc's own
// allocator, counting calls and live bytes.
#include "alloc_hook.h"

#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

extern "C" {
void *__libc_malloc(std::size_t);
void *__libc_calloc(std::size_t, std::size_t);
void *__libc_realloc(void *, std::size_t);
void __libc_free(void *);
void *__libc_memalign(std::size_t, std::size_t);
}

namespace {

// Counting only inside a window, so that the rest of the run pays one load.
std::atomic<bool> gOn{false};
std::atomic<long> gAllocations{0};
// Signed because freeing blocks older than the window takes it below zero: giving back 64 bytes
// and then obtaining 100 leaves 36.
std::atomic<long long> gLive{0};  // bytes obtained minus bytes given back since the window began
std::atomic<long long> gPeak{0};

// Counts usable size rather than requested size, as lost() does, so a block adds and later
// subtracts the same amount.
void gained(void *p)
{
    if (!p || !gOn.load(std::memory_order_relaxed))
        return;
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    // fetch_add returns the value before the addition, so the size is added again to get the new
    // level.
    long long live = gLive.fetch_add((long long)malloc_usable_size(p), std::memory_order_relaxed) +
                     (long long)malloc_usable_size(p);
    long long peak = gPeak.load(std::memory_order_relaxed);
    // A failed exchange reloads peak, so the loop ends once this thread's level is stored or
    // another thread has stored one at least as high.
    while (live > peak && !gPeak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
    }
}

void lost(void *p)
{
    if (p && gOn.load(std::memory_order_relaxed))
        gLive.fetch_sub((long long)malloc_usable_size(p), std::memory_order_relaxed);
}

}  // namespace

extern "C" {

void *malloc(std::size_t n)
{
    void *p = __libc_malloc(n);
    gained(p);
    return p;
}

void *calloc(std::size_t n, std::size_t size)
{
    void *p = __libc_calloc(n, size);
    gained(p);
    return p;
}

void *realloc(void *old, std::size_t n)
{
    // malloc does its own counting, so returning here keeps the block from being counted twice.
    if (!old)
        return malloc(n);
    // Must be read before the call, which may release the old block.
    std::size_t before = malloc_usable_size(old);
    void *p = __libc_realloc(old, n);
    // A null result with nonzero n means failure: the old block is still live, so the totals stay
    // as they are. With n == 0, a null result counts as a release, and gained ignores the null.
    if ((p || n == 0) && gOn.load(std::memory_order_relaxed)) {
        gLive.fetch_sub((long long)before, std::memory_order_relaxed);
        gained(p);
    }
    return p;
}

void free(void *p)
{
    // The size is read from the block itself, so this has to precede the release.
    lost(p);
    __libc_free(p);
}

void *memalign(std::size_t alignment, std::size_t n)
{
    void *p = __libc_memalign(alignment, n);
    gained(p);
    return p;
}

void *aligned_alloc(std::size_t alignment, std::size_t n) { return memalign(alignment, n); }

int posix_memalign(void **out, std::size_t alignment, std::size_t n)
{
    // A power of two shares no bit with its predecessor: 16 & 15 is 0, while 24 & 23 is 16 and is
    // refused. Errors are returned, and *out is left untouched.
    if (alignment < sizeof(void *) || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    void *p = memalign(alignment, n);
    if (!p)
        return ENOMEM;
    *out = p;
    return 0;
}

}  // extern "C"

namespace qdbench {

void heapWindowStart()
{
    gAllocations.store(0, std::memory_order_relaxed);
    gLive.store(0, std::memory_order_relaxed);
    gPeak.store(0, std::memory_order_relaxed);
    // Switched on last, after the totals are zeroed.
    gOn.store(true, std::memory_order_seq_cst);
}

HeapUse heapWindowEnd()
{
    gOn.store(false, std::memory_order_seq_cst);
    HeapUse use;
    use.allocations = gAllocations.load(std::memory_order_relaxed);
    long long peak = gPeak.load(std::memory_order_relaxed);
    use.peakBytes = peak > 0 ? (std::size_t)peak : 0;
    return use;
}

}  // namespace qdbench

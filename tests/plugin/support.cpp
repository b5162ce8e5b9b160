#include "support.h"

#include <cstdlib>

namespace qdtest {

std::string text(CFStringRef s)
{
    if (s == nullptr)
        return "<null>";
    char buffer[1024];
    if (!CFStringGetCString(s, buffer, sizeof buffer, kCFStringEncodingUTF8))
        return "<unconvertible>";
    return buffer;
}

static int mallocCountdown = 0;

void failMalloc(int nth) { mallocCountdown = nth; }

}  // namespace qdtest

// The test binary links with --wrap=malloc: every malloc of the statically
// linked plug-in code comes here first.
extern "C" void *__real_malloc(size_t size);
extern "C" void *__wrap_malloc(size_t size)
{
    if (qdtest::mallocCountdown > 0 && --qdtest::mallocCountdown == 0)
        return nullptr;
    return __real_malloc(size);
}

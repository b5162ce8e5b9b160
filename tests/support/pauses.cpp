// usleep() that records the requested pause and returns at once.
//
// Built twice: statically into test binaries (read back with
// qdtest::pauses()), and as libqdtest_pauses.so for LD_PRELOAD, where each
// pause is also appended as one line of decimal microseconds to the file
// named by QDTEST_PAUSES_FILE, when that is set, and as a line of the
// monotonic clock's time of the call (CLOCK_MONOTONIC, in nanoseconds), a
// space and the microseconds to the file named by QDTEST_PAUSE_TIMES_FILE.
// The first pause of a dial follows its first USB request at once, so the
// times file tells when that request went out.
#include "pauses.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

namespace {

std::mutex &lock()
{
    static std::mutex *m = new std::mutex;  // usable during static destruction too
    return *m;
}

std::vector<useconds_t> &recorded()
{
    static std::vector<useconds_t> *v = new std::vector<useconds_t>;
    return *v;
}

void appendLine(const char *variable, const char *line, int length)
{
    const char *path = getenv(variable);
    if (!path || !*path || length <= 0) return;
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (write(fd, line, (size_t)length) < 0) {
        // nothing to do: the pause is still recorded in memory
    }
    close(fd);
}

void appendToFiles(useconds_t usec, const timespec &at)
{
    char line[64];
    int n = snprintf(line, sizeof line, "%u\n", (unsigned)usec);
    appendLine("QDTEST_PAUSES_FILE", line, n);
    n = snprintf(line, sizeof line, "%lld %u\n", (long long)at.tv_sec * 1000000000LL + at.tv_nsec, (unsigned)usec);
    appendLine("QDTEST_PAUSE_TIMES_FILE", line, n);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int usleep(useconds_t usec)
{
    timespec at;
    clock_gettime(CLOCK_MONOTONIC, &at);
    {
        std::lock_guard<std::mutex> guard(lock());
        recorded().push_back(usec);
    }
    appendToFiles(usec, at);
    return 0;
}

namespace qdtest {

std::vector<useconds_t> pauses()
{
    std::lock_guard<std::mutex> guard(lock());
    return recorded();
}

void clearPauses()
{
    std::lock_guard<std::mutex> guard(lock());
    recorded().clear();
}

}  // namespace qdtest

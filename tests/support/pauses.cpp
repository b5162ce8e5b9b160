// usleep() that records the requested pause and returns at once.
//
// Built twice: statically into test binaries (read back with
// qdtest::pauses()), and as libqdtest_pauses.so for LD_PRELOAD, where each
// pause is also appended as one line of decimal microseconds to the file
// named by QDTEST_PAUSES_FILE, when that is set.
#include "pauses.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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

void appendToFile(useconds_t usec)
{
    const char *path = getenv("QDTEST_PAUSES_FILE");
    if (!path || !*path) return;
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    char line[32];
    int n = snprintf(line, sizeof line, "%u\n", (unsigned)usec);
    if (n > 0 && write(fd, line, (size_t)n) < 0) {
        // nothing to do: the pause is still recorded in memory
    }
    close(fd);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int usleep(useconds_t usec)
{
    {
        std::lock_guard<std::mutex> guard(lock());
        recorded().push_back(usec);
    }
    appendToFile(usec);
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

// For LD_PRELOAD: a file system without an atomic exchange of two names, as
// NFS is. renameat2() with RENAME_EXCHANGE fails with EINVAL there, so the
// per-user settings' writer falls back to two renames; the first, which moves
// the copy aside (to a name holding ".old-"), is followed by a pause of
// QDTEST_RENAME_GAP_MS milliseconds (default 20), as a slow server leaves it,
// so that anyone who looks then finds no copy. With QDTEST_RENAME_GAP_FILE
// naming a file, the gap stays open while that file exists (60 s at most), so
// a test can start a reader inside it.
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

namespace {

void pauseAfterMovingAside()
{
    const char *gate = getenv("QDTEST_RENAME_GAP_FILE");
    if (gate && *gate) {
        timespec poll{0, 5000000L};
        for (int i = 0; i < 12000 && access(gate, F_OK) == 0; ++i)
            nanosleep(&poll, nullptr);
        return;
    }
    const char *gap = getenv("QDTEST_RENAME_GAP_MS");
    long ms = gap && *gap ? strtol(gap, nullptr, 10) : 20;
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int renameat2(int fromDir, const char *from, int toDir,
                                                                const char *to, unsigned int flags) noexcept
{
    if (flags & RENAME_EXCHANGE) {
        errno = EINVAL;
        return -1;
    }
    using Real = int (*)(int, const char *, int, const char *, unsigned int);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "renameat2"));
    return real(fromDir, from, toDir, to, flags);
}

extern "C" __attribute__((visibility("default"))) int rename(const char *from, const char *to) noexcept
{
    using Real = int (*)(const char *, const char *);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "rename"));
    int rc = real(from, to);
    if (rc == 0 && strstr(to, ".old-")) {
        int saved = errno;
        pauseAfterMovingAside();
        errno = saved;
    }
    return rc;
}

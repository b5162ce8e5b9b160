#include "common/output.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace qd::host {

namespace {

// When standard output and standard error reach the same file, pipe or
// terminal, a line the plug-in leaves open is ended before the next line of
// ours: standard output then goes through a stream that notes its last byte.
// When they are separate, nothing is added to either.
// The plug-in writes on the dial's thread while a listener may say a line on
// the name lookup's: the last byte and the open line are atomic.
bool sharedOutput = false;
bool watching = false;
std::atomic<int> lastOut{'\n'};
// Without the stream (it could not be made): the plug-in leaves its line
// open after a failed control request.
std::atomic<bool> openLine{false};

ssize_t writeOut(void *, const char *buf, size_t size)
{
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(STDOUT_FILENO, buf + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return done > 0 ? static_cast<ssize_t>(done) : -1;
        done += static_cast<size_t>(n);
    }
    if (size > 0) lastOut = static_cast<unsigned char>(buf[size - 1]);
    return static_cast<ssize_t>(size);
}

void lineEnd()
{
    std::fflush(stdout);
    bool open = watching ? lastOut.load() != '\n' : openLine.load();
    if (sharedOutput && open) std::fputc('\n', stderr);
    openLine = false;
    lastOut = '\n';
}

}  // namespace

void watchOutput()
{
    struct stat out {
    }, err{};
    sharedOutput = fstat(STDOUT_FILENO, &out) == 0 && fstat(STDERR_FILENO, &err) == 0 && out.st_dev == err.st_dev &&
                   out.st_ino == err.st_ino;
    if (!sharedOutput || watching) return;
    cookie_io_functions_t io{nullptr, writeOut, nullptr, nullptr};
    std::FILE *stream = fopencookie(nullptr, "w", io);
    if (!stream) return;
    std::fflush(stdout);
    setvbuf(stream, nullptr, isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, BUFSIZ);
    stdout = stream;
    watching = true;
}

namespace {
std::string latest;
}

std::string lastSaid() { return latest; }

void say(const std::string &text, bool prefixed)
{
    if (prefixed) latest = text;
    lineEnd();
    std::fprintf(stderr, "%s%s\n", prefixed ? "quilldial: " : "", text.c_str());
    std::fflush(stderr);
}

void plugInLineLeftOpen() { openLine = true; }

}  // namespace qd::host

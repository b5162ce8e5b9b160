/*
 * Swaps fd 1 for a temporary file with dup2 and puts the saved descriptor back in finish, which
 * the destructor also calls.
 */
#include "stdout_capture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace qdtest {

StdoutCapture::StdoutCapture()
{
    // Text buffered earlier must reach the old output, or it would land in the capture.
    std::fflush(stdout);
    const char *tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/qd-stdout-XXXXXX";
    file_ = mkstemp(path.data());
    if (file_ < 0) {
        ADD_FAILURE() << "mkstemp failed";
        return;
    }
    unlink(path.c_str());
    saved_ = dup(1);
    dup2(file_, 1);
}

StdoutCapture::~StdoutCapture() { finish(); }

std::string StdoutCapture::unflushed() const
{
    std::string out;
    if (file_ < 0)
        return out;
    char chunk[4096];
    off_t at = 0;
    ssize_t n;
    // fd 1 shares this file's offset; pread leaves it alone, so later output still goes to the
    // end.
    while ((n = pread(file_, chunk, sizeof chunk, at)) > 0) {
        out.append(chunk, static_cast<std::size_t>(n));
        at += n;
    }
    return out;
}

std::string StdoutCapture::finish()
{
    if (saved_ < 0)
        return unflushed();
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    saved_ = -1;
    std::string out = unflushed();
    close(file_);
    file_ = -1;
    return out;
}

std::string captureStdout(const std::function<void()> &f)
{
    StdoutCapture capture;
    f();
    return capture.finish();
}

}  // namespace qdtest

// Standard output (fd 1) sent to a temporary file while a test looks at what
// the code under test prints.
#pragma once

#include <functional>
#include <string>

namespace qdtest {

// Sends fd 1 to an unlinked file under TMPDIR (or /tmp) from construction
// until finish().
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;

    // What has reached the file so far, without flushing stdout first.
    std::string unflushed() const;
    // Flushes stdout, puts fd 1 back and returns everything written meanwhile;
    // empty once finished.
    std::string finish();

private:
    int saved_ = -1;
    int file_ = -1;
};

// Runs f with standard output captured; returns what it wrote.
std::string captureStdout(const std::function<void()> &f);

}  // namespace qdtest

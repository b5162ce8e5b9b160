#include "support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace qdtest {

StdoutCapture::StdoutCapture()
{
    std::fflush(stdout);
    char path[] = "/tmp/qd-plugin-stdout-XXXXXX";
    file_ = mkstemp(path);
    if (file_ < 0) {
        ADD_FAILURE() << "mkstemp failed";
        return;
    }
    unlink(path);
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
    while ((n = pread(file_, chunk, sizeof chunk, at)) > 0) {
        out.append(chunk, static_cast<size_t>(n));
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

static void copy(char *setting, const char *value)
{
    std::memset(setting, 0, 7);
    std::strncpy(setting, value, 6);
}

void setSettings(const Settings &s)
{
    copy(phoneIDD, s.idd);
    copy(phoneCode, s.code);
    copy(phoneNDD, s.ndd);
    copy(numberPrefix, s.prefix);
}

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

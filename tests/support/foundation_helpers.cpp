/*
 * Changes process-wide state for a test and puts it back through destructors. Env remembers a
 * variable's state at its first change, TempDir removes its folder tree, and StderrCapture points
 * descriptor 2 at a temporary file until finish() or its destructor restores it.
 */
#include "foundation_helpers.h"

#include "qd/object.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

namespace qdtest {

Env::~Env()
{
    for (const auto &[name, value] : saved_) {
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
}

void Env::set(const char *name, const char *value)
{
    // Saved at the first change, so a second set() can't replace the original; nullopt records a
    // variable that was unset.
    if (!saved_.count(name)) {
        const char *old = std::getenv(name);
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

void Env::clearLocale()
{
    for (const char *v : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LC_TELEPHONE", "LANG"})
        set(v, nullptr);
}

TempDir::TempDir()
{
    std::string tmpl = (std::filesystem::temp_directory_path() / "qdfoundation-XXXXXX").string();
    // mkdtemp replaces the Xs in tmpl itself, which then holds the real path.
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir()
{
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string &relative, const std::string &bytes) const
{
    std::filesystem::path p = path_ / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return p;
}

StderrCapture::StderrCapture()
{
    // Text buffered earlier goes to the old target, not into the capture.
    std::fflush(stderr);
    file_ = std::tmpfile();
    saved_ = dup(2);
    dup2(fileno(file_), 2);
}

std::string StderrCapture::finish()
{
    // The destructor calls finish() again after an explicit call; the descriptors must not be
    // closed twice.
    if (done_)
        return {};
    done_ = true;
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    std::string text;
    // Descriptor 2 shared this file's offset, which now stands after the captured text.
    std::rewind(file_);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0)
        text.append(buf, n);
    std::fclose(file_);
    return text;
}

StderrCapture::~StderrCapture() { finish(); }

std::string utf8(CFStringRef s) { return qd::toUtf8(s); }

}  // namespace qdtest

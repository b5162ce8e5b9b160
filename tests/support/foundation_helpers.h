// Small helpers for the foundation tests: environment, temporary folders,
// captured standard error.
#pragma once

#include "plugin/CFServices.h"

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace qdtest {

// Sets variables for one test and puts every touched one back afterwards.
class Env {
public:
    Env() = default;
    Env(const Env &) = delete;
    Env &operator=(const Env &) = delete;
    ~Env();
    // Unset when value is null.
    void set(const char *name, const char *value);
    // Clears every locale and language variable.
    void clearLocale();

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path &path() const { return path_; }
    // Writes bytes to path()/relative, creating folders.
    std::filesystem::path write(const std::string &relative, const std::string &bytes) const;

private:
    std::filesystem::path path_;
};

// Collects what is written to file descriptor 2 while it lives.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    std::string finish();

private:
    int saved_ = -1;
    std::FILE *file_ = nullptr;
    bool done_ = false;
};

std::string utf8(CFStringRef s);

}  // namespace qdtest

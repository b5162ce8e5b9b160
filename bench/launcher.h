// The benchmark's launcher of child programs (bench_launcher) and its
// protocol over two pipes: a request is the program's arguments, then its
// environment, each as a count and then each string as its length and bytes;
// the answer is one Launched.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qdbench {

struct Launched {
    int status = -1;        // exit status, 128 + signal, -1 when it did not run
    double seconds = -1;    // wall time
    double maxRssKiB = -1;  // peak memory (maximum resident set)
};

inline bool writeAll(int fd, const void *data, size_t size)
{
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n <= 0) return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

inline bool readAll(int fd, void *data, size_t size)
{
    char *p = static_cast<char *>(data);
    while (size > 0) {
        ssize_t n = read(fd, p, size);
        if (n <= 0) return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

inline bool sendStrings(int fd, const std::vector<std::string> &v)
{
    std::uint32_t n = std::uint32_t(v.size());
    if (!writeAll(fd, &n, sizeof n)) return false;
    for (const std::string &s : v) {
        std::uint32_t len = std::uint32_t(s.size());
        if (!writeAll(fd, &len, sizeof len) || !writeAll(fd, s.data(), len)) return false;
    }
    return true;
}

inline bool receiveStrings(int fd, std::vector<std::string> *v)
{
    std::uint32_t n;
    if (!readAll(fd, &n, sizeof n)) return false;
    v->assign(n, "");
    for (std::string &s : *v) {
        std::uint32_t len;
        if (!readAll(fd, &len, sizeof len)) return false;
        s.resize(len);
        if (!readAll(fd, s.data(), len)) return false;
    }
    return true;
}

}  // namespace qdbench

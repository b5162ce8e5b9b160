/*
 * Stores the bus, service and id of a notification as one line of text and reads them back,
 * checking each field again. The reader answers nullopt for whatever it cannot use, without a
 * reason, so a missing or damaged file simply counts as no last notice, while the writer says what
 * went wrong. Both turn down the empty path that lastNoticePath gives without a usable directory.
 */
#include "desktop/last_notice.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace qd::host {
namespace {

// "<bus GUID> <service's unique name> <id>\n"; far below this.
constexpr std::size_t kMaxSize = 512;

// Reading splits the line at white space, so a space inside a field would shift those after it.
bool isWord(const std::string &s)
{
    if (s.empty() || s.size() > 255) return false;
    for (unsigned char c : s)
        if (c <= ' ' || c >= 0x7f) return false;
    return true;
}

}  // namespace

std::string lastNoticePath()
{
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || *runtime != '/') return {};
    return std::string(runtime) + "/quilldial-notification";
}

std::optional<LastNotice> readLastNotice(const std::string &path)
{
    if (path.empty()) return std::nullopt;
    // O_NONBLOCK keeps a FIFO at this path from holding up the open.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    char buf[kMaxSize + 1];
    ssize_t n = -1;
    // Checked on the open descriptor, not the path, so the file examined is the one read.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_size <= off_t(kMaxSize))
        n = read(fd, buf, kMaxSize + 1);
    close(fd);
    // The extra byte asked for shows a file that grew after fstat; the final newline shows that
    // the line is whole.
    if (n <= 0 || std::size_t(n) > kMaxSize || buf[n - 1] != '\n') return std::nullopt;
    std::istringstream in(std::string(buf, std::size_t(n)));
    LastNotice notice;
    std::string id, rest;
    if (!(in >> notice.bus >> notice.service >> id) || (in >> rest)) return std::nullopt;
    if (!isWord(notice.bus) || !isWord(notice.service) || id.empty() || id.size() > 10 ||
        id.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    // Ten digits at most cannot overflow here; 4294967296 parses and is then refused as over 32
    // bits.
    unsigned long long value = std::strtoull(id.c_str(), nullptr, 10);
    if (value == 0 || value > 0xffffffffULL) return std::nullopt;
    notice.id = std::uint32_t(value);
    return notice;
}

bool writeLastNotice(const std::string &path, const LastNotice &notice, std::string *error)
{
    if (path.empty()) {
        *error = "no XDG_RUNTIME_DIR";
        return false;
    }
    if (!isWord(notice.bus) || !isWord(notice.service) || notice.id == 0) {
        *error = "not a notification of a known service";
        return false;
    }
    const std::string text = notice.bus + " " + notice.service + " " + std::to_string(notice.id) + "\n";
    // A new file of our own beside it (mkstemp: 0600, never an existing
    // name), then renamed over it: a reader sees the old file or the new
    // one, and a symlink in its place is replaced, not followed.
    std::string temp = path + ".XXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot create " + temp + ": " + std::strerror(errno);
        return false;
    }
    ssize_t n = write(fd, text.data(), text.size());
    // A short write sets no errno, so it is reported as a full disk.
    int failure = n == ssize_t(text.size()) ? 0 : n < 0 ? errno : ENOSPC;
    if (close(fd) != 0 && !failure) failure = errno;
    if (!failure && rename(temp.c_str(), path.c_str()) != 0) failure = errno;
    if (!failure) return true;
    unlink(temp.c_str());
    *error = "cannot write " + path + ": " + std::strerror(failure);
    return false;
}

}  // namespace qd::host

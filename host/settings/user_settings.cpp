#include "settings/user_settings.h"

#include "common/i18n.h"
#include "common/lock_wait.h"
#include "settings/user_bundle.h"

#include <glib.h>
#include <plist/plist.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace qd::host {
namespace {

// The host's own keys in the copy's Info.plist: a dictionary the plug-in never reads.
const char kSettingsKey[] = "QuilldialUser";
// In that dictionary: the digest of the bundle the copy was made from (bundleDigest).
const char kDigestKey[] = "bundleDigest";
const char kNewPart[] = ".new-";
const char kOldPart[] = ".old-";
// How long a writer waits for another to finish, and a reader for a writer.
constexpr auto kWriterWait = std::chrono::seconds(30);
constexpr auto kReaderWait = std::chrono::seconds(10);

std::function<void(const char *)> &writerHook()
{
    static std::function<void(const char *)> hook;
    return hook;
}

// message (a format of two strings) with subject and errno's reason.
std::string errnoText(const char *message, const std::string &subject)
{
    const char *reason = std::strerror(errno);
    return format(message, subject.c_str(), reason);
}

// The settings of a copy's Info.plist. A copy written before the host kept
// its own keys was made by "prefix set" or "prefix clear": its numberPrefix,
// or its lack of one, is the user's choice.
UserSettings settingsOf(plist_t info)
{
    UserSettings s;
    plist_t own = plist_dict_get_item(info, kSettingsKey);
    if (!own || plist_get_node_type(own) != PLIST_DICT) {
        s.prefix = plistString(info, "numberPrefix").value_or("");
        return s;
    }
    s.prefix = plistString(own, "numberPrefix");
    s.country = plistString(own, "country");
    s.phone = plistString(own, "phone");
    return s;
}

// The lock beside the copy.
std::string lockPath()
{
    std::string dir = userBundleDir();
    return dir.empty() ? dir : dir + ".lock";
}

// An flock on the lock beside the copy, given back by the kernel when its
// holder ends, however it ends: writers take it exclusive, readers shared.
// operation: LOCK_EX or LOCK_SH; wait: how long to wait for a holder (zero
// tries once). The descriptor that holds it; -1, with *error, when it could
// not be taken (*busy: another held it all the time); kNoLockFile when,
// without create, there is no lock file: no one ever wrote, nothing to hold.
constexpr int kNoLockFile = -2;
int lockFile(const std::string &path, int operation, bool create, std::chrono::milliseconds wait, bool *busy,
             std::string *error)
{
    *busy = false;
    int fd = open(path.c_str(), (create ? O_RDWR | O_CREAT : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        if (!create && errno == ENOENT) return kNoLockFile;
        // TRANSLATORS: %1$s is a lock file, %2$s why it cannot be opened.
        *error = errnoText(_("cannot open the lock %s: %s"), path);
        return -1;
    }
    switch (waitForLock(fd, operation, wait, std::chrono::milliseconds(operation == LOCK_SH ? 2 : 10))) {
    case LockWait::Taken: return fd;
    case LockWait::Failed:
        // TRANSLATORS: %1$s is a lock file, %2$s why it cannot be locked.
        *error = errnoText(_("cannot lock %s: %s"), path);
        break;
    case LockWait::TimedOut:
    case LockWait::Stopped:
        *busy = true;
        // TRANSLATORS: %s is the settings' lock file; "quilldial" is the program.
        *error = format(_("another quilldial is still writing the per-user settings (%s); try again"), path.c_str());
        break;
    }
    close(fd);
    return -1;
}

// The writers' lock, held while it lives.
class WriterLock {
public:
    ~WriterLock()
    {
        if (fd_ >= 0) close(fd_);
    }
    bool take(std::chrono::milliseconds wait, bool *busy, std::string *error)
    {
        fd_ = lockFile(lockPath(), LOCK_EX, true, wait, busy, error);
        return fd_ >= 0;
    }

private:
    int fd_ = -1;
};

// Removes what writers killed earlier left beside the copy. The lock is held.
void removeLeftovers(const fs::path &dir, const std::string &name)
{
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string n = it->path().filename().string();
        if (n.rfind(name + kNewPart, 0) == 0 || n.rfind(name + kOldPart, 0) == 0) {
            std::error_code ignored;
            fs::remove_all(it->path(), ignored);
        }
    }
}

// A whole file's bytes; false when it cannot be read.
bool readBytes(const fs::path &path, std::string *out)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char block[65536];
    for (;;) {
        ssize_t n = read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return false;
        }
        if (n == 0) break;
        out->append(block, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

bool writeSynced(const fs::path &path, const std::string &bytes, std::string *error)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        // TRANSLATORS: %1$s is a file, %2$s why it cannot be made.
        *error = errnoText(_("cannot create %s: %s"), path.string());
        return false;
    }
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // TRANSLATORS: %1$s is a file, %2$s why it cannot be written.
            *error = errnoText(_("cannot write %s: %s"), path.string());
            close(fd);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    if (fsync(fd) != 0 || close(fd) != 0) {
        *error = errnoText(_("cannot write %s: %s"), path.string());
        return false;
    }
    return true;
}

void syncDir(const fs::path &dir)
{
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// The Info.plist of base with the settings in it.
bool infoWith(const std::string &base, const UserSettings &s, std::string *xml, std::string *error)
{
    plist_t info = readInfoPlist(base, error);
    if (!info) return false;
    if (s.prefix && !s.prefix->empty())
        plist_dict_set_item(info, "numberPrefix", plist_new_string(s.prefix->c_str()));
    else if (s.prefix && plist_dict_get_item(info, "numberPrefix"))
        plist_dict_remove_item(info, "numberPrefix");
    plist_t own = plist_new_dict();
    if (s.prefix) plist_dict_set_item(own, "numberPrefix", plist_new_string(s.prefix->c_str()));
    if (s.country) plist_dict_set_item(own, "country", plist_new_string(s.country->c_str()));
    if (s.phone) plist_dict_set_item(own, "phone", plist_new_string(s.phone->c_str()));
    plist_dict_set_item(own, kDigestKey, plist_new_string(bundleDigest(base).c_str()));
    plist_dict_set_item(info, kSettingsKey, own);
    char *text = nullptr;
    uint32_t length = 0;
    plist_to_xml(info, &text, &length);
    plist_free(info);
    if (!text) {
        *error = _("cannot write the property list");
        return false;
    }
    xml->assign(text, length);
    plist_to_xml_free(text);
    return true;
}

// A complete copy of base with the settings, at fresh.
bool buildCopy(const std::string &base, const UserSettings &s, const fs::path &fresh, std::string *error)
{
    std::string exe, xml;
    if (!bundleExecutable(base, &exe, error) || !infoWith(base, s, &xml, error)) return false;
    std::error_code ec;
    fs::create_directories(fresh / "Contents" / "Linux", ec);
    if (ec) {
        // TRANSLATORS: %1$s is a folder, %2$s why it cannot be made.
        *error = format(_("cannot create %s: %s"), (fresh / "Contents" / "Linux").c_str(), ec.message().c_str());
        return false;
    }
    if (!writeSynced(fresh / "Contents" / "Info.plist", xml, error)) return false;
    fs::path resources = fs::path(base) / "Contents" / "Resources";
    if (fs::exists(resources, ec)) {
        fs::create_directory_symlink(resources, fresh / "Contents" / "Resources", ec);
        if (ec) {
            // TRANSLATORS: %1$s is a folder or file the copy links to, %2$s why the link cannot be made.
            *error = format(_("cannot link %s: %s"), resources.c_str(), ec.message().c_str());
            return false;
        }
    }
    fs::path module = fs::path(base) / "Contents" / "Linux" / exe;
    fs::create_symlink(module, fresh / "Contents" / "Linux" / exe, ec);
    if (ec) {
        // TRANSLATORS: %1$s is a folder or file the copy links to, %2$s why the link cannot be made.
        *error = format(_("cannot link %s: %s"), module.c_str(), ec.message().c_str());
        return false;
    }
    return true;
}

// Puts fresh in the place of final in one step: an exchange of the two,
// else (on a file system without exchange, such as NFS) two renames, between
// which there is no copy: readers hold the lock shared while they look, so
// none looks then. The old copy is then removed. Nothing at final: one rename.
bool putInPlace(const fs::path &fresh, const fs::path &final, const fs::path &old, bool exists, std::string *error)
{
    std::error_code ec;
    if (!exists) {
        if (rename(fresh.c_str(), final.c_str()) != 0) {
            // TRANSLATORS: %1$s is the per-user bundle's place, %2$s why.
            *error = errnoText(_("cannot move the new copy to %s: %s"), final.string());
            return false;
        }
        return true;
    }
    if (renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, final.c_str(), RENAME_EXCHANGE) == 0) {
        fs::remove_all(fresh, ec);  // now the old copy
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
        // TRANSLATORS: %1$s is the per-user bundle's place, %2$s why.
        *error = errnoText(_("cannot put the new copy in place of %s: %s"), final.string());
        return false;
    }
    if (rename(final.c_str(), old.c_str()) != 0 || rename(fresh.c_str(), final.c_str()) != 0) {
        *error = errnoText(_("cannot put the new copy in place of %s: %s"), final.string());
        return false;
    }
    fs::remove_all(old, ec);
    return true;
}

// Whether the copy was made from base as base is now: from the same place,
// and with the digest that base has now (a copy made before the digest was
// kept has none, and is made anew once).
bool upToDate(const std::string &base)
{
    if (canonicalPath(userBundleBase()) != canonicalPath(base)) return false;
    std::string error;
    plist_t info = readInfoPlist(userBundleDir(), &error);
    if (!info) return false;
    plist_t own = plist_dict_get_item(info, kSettingsKey);
    std::optional<std::string> kept = own && plist_get_node_type(own) == PLIST_DICT ? plistString(own, kDigestKey)
                                                                                    : std::nullopt;
    plist_free(info);
    return kept && *kept == bundleDigest(base);
}

enum class Kind {
    Change,
    Refresh
};

// The bundle the copy at dir is made from: base, or when base is the copy
// itself, the bundle it was made from. False, with *error, when not known.
bool copyBase(const std::string &baseIn, const std::string &dir, std::string *base, std::string *error)
{
    *base = canonicalPath(baseIn);
    if (*base == canonicalPath(dir)) *base = userBundleBase();
    if (!base->empty()) return true;
    // TRANSLATORS: %s is the per-user bundle's place.
    *error = format(_("%s: cannot tell which bundle it was made from"), dir.c_str());
    return false;
}

// Puts the settings after a change in place (the lock held): the copy made
// anew from base beside the old one and put in its place, or removed when no
// setting is left. What was there stays as it was when that fails.
bool replaceCopy(const std::string &base, const SettingsChange &change, bool exists, std::string *error)
{
    const fs::path final = change.dir, parent = final.parent_path();
    const std::string name = final.filename().string(), suffix = std::to_string(getpid());
    const fs::path old = parent / (name + kOldPart + suffix), fresh = parent / (name + kNewPart + suffix);
    std::error_code ec;
    if (change.removed) {
        if (!exists) return true;
        if (rename(final.c_str(), old.c_str()) != 0) {
            // TRANSLATORS: %1$s is the per-user bundle's place, %2$s why it cannot be removed.
            *error = errnoText(_("cannot remove %s: %s"), change.dir);
            return false;
        }
        fs::remove_all(old, ec);
        syncDir(parent);
        return true;
    }
    if (!buildCopy(base, change.after, fresh, error)) {
        fs::remove_all(fresh, ec);
        return false;
    }
    if (writerHook()) writerHook()("built");
    if (!putInPlace(fresh, final, old, exists, error)) {
        fs::remove_all(fresh, ec);
        return false;
    }
    syncDir(parent);
    return true;
}

bool write(const std::string &baseIn, const std::function<void(UserSettings &)> &edit, Kind kind, bool dryRun,
           SettingsChange *change, std::string *error)
{
    std::string dir = userBundleDir();
    if (dir.empty()) {
        // TRANSLATORS: %1$s and %2$s are environment variables, XDG_DATA_HOME and HOME.
        *error = format(_("neither %s nor %s is set: no place for the per-user settings"), "XDG_DATA_HOME", "HOME");
        return false;
    }
    const fs::path final = dir, parent = final.parent_path();
    change->dir = dir;
    std::string base;
    if (!copyBase(baseIn, dir, &base, error)) return false;

    std::error_code ec;
    WriterLock lock;
    if (!dryRun) {
        fs::create_directories(parent, ec);
        if (ec) {
            // TRANSLATORS: %1$s is a folder, %2$s why it cannot be made.
            *error = format(_("cannot create %s: %s"), parent.c_str(), ec.message().c_str());
            return false;
        }
        bool busy = false;
        auto wait = kind == Kind::Refresh ? std::chrono::milliseconds(0)
                                          : std::chrono::duration_cast<std::chrono::milliseconds>(kWriterWait);
        if (!lock.take(wait, &busy, error)) return kind == Kind::Refresh && busy ? (error->clear(), true) : false;
        removeLeftovers(parent, final.filename().string());
    }

    // Only a directory is ours to replace.
    struct stat st {};
    bool exists = lstat(final.c_str(), &st) == 0;
    if (exists && !S_ISDIR(st.st_mode)) {
        *error = userBundleRefusal();
        return false;
    }
    if (exists && fs::exists(final / "Contents" / "Info.plist", ec)) {
        plist_t info = readInfoPlist(dir, error);
        if (!info) return false;
        change->before = settingsOf(info);
        plist_free(info);
    }
    if (kind == Kind::Refresh && (!exists || upToDate(base))) return true;
    change->after = change->before;
    if (edit) edit(change->after);
    change->removed = change->after.empty();
    if (dryRun) return true;
    return replaceCopy(base, *change, exists, error);
}

}  // namespace

SettingsReadLock::~SettingsReadLock() { release(); }

bool SettingsReadLock::take(std::string *error, bool *busy)
{
    bool writing = false;
    if (busy) *busy = false;
    std::string path = lockPath();
    if (path.empty() || fd_ >= 0) return true;
    std::string why;
    int fd = lockFile(path, LOCK_SH, false, std::chrono::duration_cast<std::chrono::milliseconds>(kReaderWait),
                      &writing, &why);
    if (fd == -1 && writing) {
        if (busy) *busy = true;
        *error = why;
        return false;
    }
    // A lock that cannot be opened or taken (a link, one of another user's)
    // no writer of this user can take either: the copy is read without it.
    // TRANSLATORS: %s is why the settings' lock cannot be had ("cannot open the lock ...: ...").
    if (fd == -1) unheld_ = format(_("%s; the per-user settings are read without it"), why.c_str());
    fd_ = fd;
    return true;
}

void SettingsReadLock::release()
{
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

bool readUserSettings(UserSettings *out, std::string *error, bool *busy, std::string *warning)
{
    *out = UserSettings{};
    SettingsReadLock reading;
    if (!reading.take(error, busy)) return false;
    if (warning) *warning = reading.unheld();
    if (!userBundleExists()) return true;
    plist_t info = readInfoPlist(userBundleDir(), error);
    if (!info) return false;
    *out = settingsOf(info);
    plist_free(info);
    return true;
}

bool changeUserSettings(const std::string &base, const std::function<void(UserSettings &)> &edit, bool dryRun,
                        SettingsChange *change, std::string *error)
{
    return write(base, edit, Kind::Change, dryRun, change, error);
}

bool refreshUserBundle(const std::string &base, std::string *error)
{
    std::error_code ec;
    if (!fs::exists(fs::path(base) / "Contents" / "Info.plist", ec)) return true;
    if (upToDate(base)) return true;
    SettingsChange change;
    return write(base, nullptr, Kind::Refresh, false, &change, error);
}

std::string bundleDigest(const std::string &base)
{
    GChecksum *sum = g_checksum_new(G_CHECKSUM_SHA256);
    // Each file as its name, its size and its bytes, so that no two sets of
    // files give one stream; a file that cannot be read as its name and a mark.
    auto add = [&](const fs::path &file, const std::string &name) {
        std::string bytes;
        bool read = readBytes(file, &bytes);
        std::string head = name + '\0' + (read ? std::to_string(bytes.size()) : std::string("unreadable")) + '\0';
        g_checksum_update(sum, reinterpret_cast<const guchar *>(head.data()), static_cast<gssize>(head.size()));
        g_checksum_update(sum, reinterpret_cast<const guchar *>(bytes.data()), static_cast<gssize>(bytes.size()));
    };
    const fs::path contents = fs::path(base) / "Contents";
    add(contents / "Info.plist", "Info.plist");
    std::vector<std::string> resources;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(contents / "Resources", ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec)) resources.push_back(fs::relative(it->path(), contents, ec).string());
    std::sort(resources.begin(), resources.end());
    for (const std::string &r : resources)
        add(contents / r, r);
    std::string exe, error;
    if (bundleExecutable(base, &exe, &error)) add(contents / "Linux" / exe, "Linux/" + exe);
    std::string digest = g_checksum_get_string(sum);
    g_checksum_free(sum);
    return digest;
}

void setWriterHook(std::function<void(const char *stage)> hook) { writerHook() = std::move(hook); }

}  // namespace qd::host

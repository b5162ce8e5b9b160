// The user's own settings: the prefix, the country and the phone. They live
// in the per-user copy of the bundle ($XDG_DATA_HOME/quilldial/Quilldial.bundle),
// whose Info.plist the plug-in reads for numberPrefix and the host for the
// rest. One writer at a time changes them (a lock beside the copy); each
// change builds a whole new copy beside the old one and puts it in place in
// one step, so a reader sees the old copy or the new, never a half-made one.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace qd::host {

struct UserSettings {
    // nullopt: the numberPrefix of the bundle the copy is made from;
    // empty: no prefix, even when that bundle has one.
    std::optional<std::string> prefix;
    std::optional<std::string> country;  // an ISO code of the country table
    std::optional<std::string> phone;    // a USB port path or bus:address
    bool empty() const { return !prefix && !country && !phone; }
    bool operator==(const UserSettings &) const = default;
};

// Held while a run reads the per-user copy (its settings, the bundle the
// plug-in is loaded from). Writers hold the same lock exclusively while they
// change the copy; on a file system without an atomic exchange (NFS) there is
// for a moment no copy, and a reader must not look then, or it would use the
// bundle without the user's settings. Released when it goes.
class SettingsReadLock {
public:
    SettingsReadLock() = default;
    ~SettingsReadLock();
    SettingsReadLock(const SettingsReadLock &) = delete;
    SettingsReadLock &operator=(const SettingsReadLock &) = delete;
    // Waits up to 10 s for a writer to finish (at once when none writes, or
    // none ever wrote). False, with *error, when one still writes (*busy
    // set) or the lock cannot be taken.
    // A lock that cannot be opened or taken (a symbolic link, a file of
    // root's after a "sudo quilldial ...") guards nothing, for no writer of
    // this user can take it either: take() then holds nothing and says why
    // in unheld(), and the caller reads without it.
    bool take(std::string *error, bool *busy = nullptr);
    const std::string &unheld() const { return unheld_; }
    void release();

private:
    int fd_ = -1;  // the lock held, if any
    std::string unheld_;
};

// The settings the per-user copy holds; all unset when there is none (or a
// symbolic link is in its place). Read under a SettingsReadLock of its own;
// when that lock cannot be opened, read without it and *warning says so.
// False, with *error, when the copy exists but cannot be read, or a writer
// still holds the lock (*busy set).
bool readUserSettings(UserSettings *out, std::string *error, bool *busy = nullptr, std::string *warning = nullptr);

// What a change wrote, or would write on a dry run.
struct SettingsChange {
    std::string dir;  // the per-user copy
    UserSettings before, after;
    bool removed = false;  // no setting left: the copy is gone (or would go)
};

// Changes the settings: under the writers' lock, edit gets the settings as
// the copy holds them now and changes them; the copy is then made anew from
// base (its Info.plist with the settings, its resources and module linked)
// and put in place of the old one, or removed when nothing is left to keep.
// What killed writers left behind is removed first. With dryRun nothing is
// written. False, with *error, when the copy could not be written; the old
// one is then left as it was.
bool changeUserSettings(const std::string &base, const std::function<void(UserSettings &)> &edit, bool dryRun,
                        SettingsChange *change, std::string *error);

// Makes the copy anew from base, settings kept, when it was made from another
// bundle or base changed since. Done under the writers' lock with the
// settings read under it, so it never undoes a newer change; skipped when
// another writer holds the lock. False, with *error, when that failed.
bool refreshUserBundle(const std::string &base, std::string *error);

// The SHA-256 of what a copy takes from base: its Info.plist, the files of
// its resources and its module; the copy keeps the one it was made from, and
// is made anew when base's differs (an upgrade keeps the files' times).
std::string bundleDigest(const std::string &base);

// For tests: called with "built" once the new copy is complete beside the old
// one, before it is put in place.
void setWriterHook(std::function<void(const char *stage)> hook);

}  // namespace qd::host

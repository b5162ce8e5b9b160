#include "settings/user_bundle.h"

#include "common/program_path.h"

#include "common/i18n.h"

#include "qd/plist_tree.h"

#include <plist/plist.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#ifndef QD_HOST_BUILD_BUNDLE
#error "QD_HOST_BUILD_BUNDLE: the build's bundle relative to the built program's directory"
#endif
#ifndef QD_HOST_INSTALLED_BUNDLE
#error "QD_HOST_INSTALLED_BUNDLE: the installed bundle relative to the program's directory"
#endif
#ifndef QD_HOST_INSTALL_BUNDLE_PATH
#error "QD_HOST_INSTALL_BUNDLE_PATH: the installed bundle's absolute path"
#endif

namespace fs = std::filesystem;

namespace qd::host {
namespace {

const char kBundleName[] = "Quilldial.bundle";

bool readFile(const fs::path &path, std::string *out, std::string *error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // TRANSLATORS: %1$s is a file, %2$s why it cannot be read.
        *error = format(_("%s: cannot read: %s"), path.c_str(), std::strerror(errno));
        return false;
    }
    std::ostringstream buf;
    buf << in.rdbuf();
    *out = buf.str();
    return true;
}

}  // namespace

plist_t readInfoPlist(const std::string &bundleDir, std::string *error)
{
    fs::path path = fs::path(bundleDir) / "Contents" / "Info.plist";
    std::string bytes;
    if (!readFile(path, &bytes, error)) return nullptr;
    std::string why;
    plist_t root = qd::readPlistTree(bytes, &why);
    if (!root) {
        *error = path.string() + ": " + why;
        return nullptr;
    }
    if (plist_get_node_type(root) != PLIST_DICT) {
        plist_free(root);
        // TRANSLATORS: %s is a property list's file (Info.plist), whose top is not a dictionary.
        *error = format(_("%s: not a dictionary"), path.c_str());
        return nullptr;
    }
    return root;
}

std::optional<std::string> plistString(plist_t dict, const char *key)
{
    plist_t node = dict ? plist_dict_get_item(dict, key) : nullptr;
    if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
    char *s = nullptr;
    plist_get_string_val(node, &s);
    std::string v = s ? s : "";
    std::free(s);
    return v;
}

std::string canonicalPath(const std::string &path)
{
    std::error_code ec;
    fs::path p = fs::canonical(path, ec);
    return ec ? path : p.string();
}

std::string userDataDir()
{
    const char *xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && *xdg == '/') return std::string(xdg) + "/quilldial";
    const char *home = std::getenv("HOME");
    if (home && *home) return std::string(home) + "/.local/share/quilldial";
    return {};
}

std::string userBundleDir()
{
    std::string dir = userDataDir();
    return dir.empty() ? dir : dir + "/" + kBundleName;
}

bool userBundleExists()
{
    std::string dir = userBundleDir();
    std::error_code ec;
    return !dir.empty() && fs::is_directory(fs::symlink_status(dir, ec)) &&
           fs::exists(fs::path(dir) / "Contents" / "Info.plist", ec);
}

std::string userBundleRefusal()
{
    std::string dir = userBundleDir();
    std::error_code ec;
    fs::file_status st = dir.empty() ? fs::file_status() : fs::symlink_status(dir, ec);
    if (ec || !fs::exists(st) || fs::is_directory(st)) return "";
    if (fs::is_symlink(st))
        // TRANSLATORS: %s is the place of the per-user bundle.
        return format(_("%s is a symbolic link, so it is not a per-user bundle; it is left as it is and not loaded: "
                        "move it away to keep settings there"),
                      dir.c_str());
    // TRANSLATORS: %s is the place of the per-user bundle.
    return format(_("%s is not a directory, so it is not a per-user bundle; it is left as it is: move it away to "
                    "keep settings there"),
                  dir.c_str());
}

// Both bundles are found from the program's own directory, so an installed
// program never loads code from the directory it was built in.
std::string defaultBundleDir()
{
    return programPath(QD_HOST_INSTALLED_BUNDLE, "Contents/Info.plist", QD_HOST_BUILD_BUNDLE,
                       QD_HOST_INSTALL_BUNDLE_PATH);
}

bool safeExecutableName(const std::string &name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

bool bundleExecutable(const std::string &bundleDir, std::string *name, std::string *error)
{
    plist_t info = readInfoPlist(bundleDir, error);
    if (!info) return false;
    std::optional<std::string> exe = plistString(info, "CFBundleExecutable");
    plist_free(info);
    if (!exe) {
        // TRANSLATORS: %1$s is the bundle's folder, %2$s its file "Info.plist", %3$s the key "CFBundleExecutable".
        *error = format(_("%s: %s has no %s string"), bundleDir.c_str(), "Info.plist", "CFBundleExecutable");
        return false;
    }
    if (!safeExecutableName(*exe)) {
        // TRANSLATORS: %1$s is the bundle's folder, %2$s the key "CFBundleExecutable", %3$s its value.
        *error = format(_("%s: %s \"%s\" would leave the bundle; refused"), bundleDir.c_str(), "CFBundleExecutable",
                        exe->c_str());
        return false;
    }
    *name = *exe;
    return true;
}

std::optional<std::string> bundlePrefix(const std::string &bundleDir, std::string *error)
{
    plist_t info = readInfoPlist(bundleDir, error);
    if (!info) return std::nullopt;
    std::optional<std::string> v = plistString(info, "numberPrefix");
    plist_free(info);
    return v;
}

bool validPrefix(const std::string &value, std::string *error)
{
    bool ok = !value.empty() && value.size() <= 6;
    for (char c : value)
        if (!((c >= '0' && c <= '9') || c == '*' || c == '#')) ok = false;
    if (!ok)
        *error =
            // TRANSLATORS: %1$s is the value given; %2$d and %3$d the fewest and most characters it may have.
            format(ngettext("prefix \"%s\" refused: it must be %d to %d character, each a digit, \"*\" or \"#\"",
                            "prefix \"%s\" refused: it must be %d to %d characters, each a digit, \"*\" or \"#\"", 6),
                   value.c_str(), 1, 6);
    return ok;
}

std::string userBundleBase()
{
    std::error_code ec;
    fs::path link = fs::path(userBundleDir()) / "Contents" / "Resources";
    fs::path target = fs::read_symlink(link, ec);
    if (ec) return {};
    // target is <base>/Contents/Resources
    return target.parent_path().parent_path().string();
}

}  // namespace qd::host

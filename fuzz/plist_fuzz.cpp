// The Info.plist reader, and registration on what it read.
//
// The input is read as a property list (XML or binary). It is then written
// as the Info.plist of a bundle directory, which is opened and, when it
// carries the plug-in's identifier, registered with ABActionRegisterCallbacks
// in a German locale. Checked: no memory error (ASan), no object left alive
// after everything is given back, every setting a NUL-terminated string of at
// most 6 characters.
#include "plugin/Quilldial.h"
#include "qd/bundle.h"
#include "qd/object.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

namespace {

std::string gRoot;
std::string gBundle;

void removeRoot()
{
    std::filesystem::remove_all(gRoot);
}

void check(bool ok)
{
    if (!ok)
        std::abort();
}

void writeInfo(const std::uint8_t *data, std::size_t size)
{
    std::FILE *f = std::fopen((gBundle + "/Contents/Info.plist").c_str(), "wb");
    check(f != nullptr);
    check(std::fwrite(data, 1, size, f) == size);
    check(std::fclose(f) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (!std::freopen("/dev/null", "w", stdout))
        std::abort();
    setenv("LC_ALL", "de_DE.UTF-8", 1);
    const char *tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/qd-fuzz-plist-XXXXXX";
    check(mkdtemp(dir.data()) != nullptr);
    gRoot = dir;
    std::atexit(removeRoot);
    gBundle = dir + "/Quilldial.bundle";
    check(mkdir(gBundle.c_str(), 0700) == 0);
    check(mkdir((gBundle + "/Contents").c_str(), 0700) == 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const long before = qd::liveObjectCount();
    std::string_view bytes(reinterpret_cast<const char *>(data), size);

    std::string error;
    CFTypeRef root = qd::parsePlist(bytes, &error);
    check(root != nullptr || !error.empty());
    if (root)
        CFRelease(root);
    check(qd::liveObjectCount() == before);

    writeInfo(data, size);
    CFBundleRef bundle = qd::openBundle(gBundle, &error);
    if (bundle && CFBundleGetBundleWithIdentifier(pluginBundleID) == bundle) {
        char *settings[5] = {countryISO, numberPrefix, phoneCode, phoneIDD, phoneNDD};
        for (char *s : settings)
            std::memset(s, 0, 7);
        ABActionCallbacks *callbacks = ABActionRegisterCallbacks();
        for (char *s : settings)
            check(strnlen(s, 7) <= 6);
        if (callbacks) {
            check(callbacks->version == 0 && callbacks->selected == actionSelected);
            std::free(callbacks);
        }
    }
    qd::closeAllBundles();
    check(qd::liveObjectCount() == before);
    return 0;
}

// The program's side of the address books: the module that reads them is
// loaded only when they are asked for, and only when there is a session bus
// to find them on, so that every other command starts without it.
#include "common/i18n.h"
#include "common/program_path.h"
#include "contacts/address_book.h"
#include "desktop/notify.h"
#include "dial/interrupt.h"

#include <dlfcn.h>

#include <filesystem>
#include <mutex>

namespace fs = std::filesystem;

namespace qd::host {

namespace {

// The installed module where the installed program expects it, else the
// build's beside the build's program.
std::string modulePath()
{
    return programPath(QD_HOST_INSTALLED_ADDRESSBOOK, "", QD_HOST_BUILD_ADDRESSBOOK, QD_HOST_INSTALL_ADDRESSBOOK_PATH);
}

std::mutex moduleLock;
std::string modulePathSet;  // useAddressBookModule's

// The module's entry, loaded once and kept (the library's threads live to
// the end); null with *error when it cannot be loaded.
decltype(&quilldialOpenAddressBooks) moduleEntry(std::string *error)
{
    static void *module = nullptr;
    static std::string loadError;
    std::lock_guard<std::mutex> held(moduleLock);
    if (!module && loadError.empty()) {
        std::string path = modulePathSet.empty() ? modulePath() : modulePathSet;
        module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!module) {
            const char *why = dlerror();
            loadError = format(_("cannot load %s: %s"), path.c_str(), why ? why : _("unknown error"));
        }
    }
    if (!module) {
        *error = loadError;
        return nullptr;
    }
    auto entry = reinterpret_cast<decltype(&quilldialOpenAddressBooks)>(dlsym(module, "quilldialOpenAddressBooks"));
    if (!entry) *error = _("the address-book module has no entry");
    return entry;
}

}  // namespace

void useAddressBookModule(const std::string &path)
{
    std::lock_guard<std::mutex> held(moduleLock);
    modulePathSet = path;
}

std::unique_ptr<AddressBooks> AddressBooks::open(std::chrono::milliseconds timeout, std::string *error, int stopFd)
{
    // A session bus to ask, found as the notifications find it; none is started.
    if (sessionBusAddress().empty()) {
        *error = _("no desktop address book available (no desktop session bus)");
        return nullptr;
    }
    std::string why;
    auto entry = moduleEntry(&why);
    if (!entry) {
        // TRANSLATORS: %s says why, e.g. "cannot load ...: ...".
        *error = format(_("no desktop address book available (%s)"), why.c_str());
        return nullptr;
    }
    // The module has its own copy of the interrupt's state: it is handed the
    // descriptor to watch.
    WaitLimit limit{std::chrono::steady_clock::now() + timeout, {interruptFd(), stopFd}};
    return std::unique_ptr<AddressBooks>(entry(&limit, error));
}

std::optional<std::string> contactNameForNumber(std::string_view number, const std::string &country,
                                                std::chrono::milliseconds budget, int stopFd)
{
    std::string error;
    std::unique_ptr<AddressBooks> books = AddressBooks::open(budget, &error, stopFd);
    if (!books) return std::nullopt;
    std::vector<ContactRecord> found;
    if (!books->findByNumber(number, country, &found, &error) || found.empty()) return std::nullopt;
    for (const ContactRecord &c : found)
        if (c.name != found.front().name) return std::nullopt;
    return found.front().name;
}

}  // namespace qd::host

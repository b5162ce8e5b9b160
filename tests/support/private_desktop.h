// A desktop session of the test's own: a session bus in fresh HOME and XDG
// folders, without a desktop or network, whose services (the address book)
// start on first use and end with the bus. The bus and its services get the
// desktop's environment; the programs a test runs get env(). A process that
// talks to the desktop itself (through GLib) enters it once, before any
// thread starts, and stays in it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>

namespace qdtest {

class PrivateDesktop {
public:
    enum class Services {
        Installed,  // the machine's own: the address book starts on first use
        None,       // none at all, as on a machine without an address-book service
        Stuck,      // an address-book service that never answers
    };
    explicit PrivateDesktop(Services services = Services::Installed);
    // Ends the bus, and with it its services, and throws the folders away.
    // The environment of a process that entered the desktop is left as it is.
    ~PrivateDesktop();
    PrivateDesktop(const PrivateDesktop &) = delete;
    PrivateDesktop &operator=(const PrivateDesktop &) = delete;

    // Empty when the bus runs; otherwise what went wrong.
    const std::string &error() const { return error_; }
    // The variables set for it: HOME, XDG_*, DBUS_SESSION_BUS_ADDRESS.
    const std::map<std::string, std::string> &env() const { return env_; }
    const std::filesystem::path &dir() const { return dir_; }

    // Points this process's environment at the desktop for the rest of its
    // life. GLib's threads read the environment while they run, so only a
    // process without threads of its own yet may do it; false (and error())
    // otherwise. also: variables of this process's own set with them (a
    // locale other than the services').
    bool enter(const std::map<std::string, std::string> &also = {});

private:
    std::filesystem::path dir_;
    std::map<std::string, std::string> env_;
    std::string error_;
    pid_t bus_ = -1;
};

}  // namespace qdtest

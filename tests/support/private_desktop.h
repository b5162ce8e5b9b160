// A desktop session of the test's own: a session bus in fresh HOME and XDG
// folders, without a desktop or network, whose services (the address book)
// start on first use and end with the bus. The process's environment points
// at it while it lives, so that this process and the programs it runs use it.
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
    ~PrivateDesktop();
    PrivateDesktop(const PrivateDesktop &) = delete;
    PrivateDesktop &operator=(const PrivateDesktop &) = delete;

    // Empty when the bus runs; otherwise what went wrong.
    const std::string &error() const { return error_; }
    // The variables set for it: HOME, XDG_*, DBUS_SESSION_BUS_ADDRESS.
    const std::map<std::string, std::string> &env() const { return env_; }
    const std::filesystem::path &dir() const { return dir_; }

private:
    std::filesystem::path dir_;
    std::map<std::string, std::string> env_;
    std::map<std::string, std::string> saved_;
    std::string error_;
    pid_t bus_ = -1;
};

}  // namespace qdtest

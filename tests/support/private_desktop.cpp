/*
 * Starts a dbus-daemon on a temporary folder tree and points this process's environment at it. The
 * constructor makes the folders, writes the bus configuration, swaps the variables, then forks the
 * daemon and reads its address from a pipe. When mkdtemp, the pipe or the daemon fails, it sets
 * the error text and returns normally, so the destructor still runs and undoes what was done. The
 * environment is process-wide, so two of these objects alive together must be destroyed in reverse
 * order of construction.
 */
#include "private_desktop.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

namespace fs = std::filesystem;

namespace qdtest {

namespace {

// The session bus's own configuration, with the service folders given.
std::string busConfig(const std::string &serviceDirs)
{
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <keep_umask/>\n"
           "  <listen>unix:tmpdir=/tmp</listen>\n" +
           serviceDirs +
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
}

}  // namespace

PrivateDesktop::PrivateDesktop(Services services)
{
    char tmpl[] = "/tmp/qd-desktop-XXXXXX";
    if (!mkdtemp(tmpl)) {
        error_ = std::string("mkdtemp: ") + std::strerror(errno);
        return;
    }
    dir_ = tmpl;
    for (const char *d : {"home", "data", "config", "cache", "run", "services"})
        fs::create_directories(dir_ / d);
    fs::permissions(dir_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    env_ = {
        {"HOME", (dir_ / "home").string()},
        {"XDG_DATA_HOME", (dir_ / "data").string()},
        {"XDG_CONFIG_HOME", (dir_ / "config").string()},
        {"XDG_CACHE_HOME", (dir_ / "cache").string()},
        {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
        // The services' own texts (a book's name) untranslated.
        {"LC_ALL", "C.UTF-8"},
        {"LANGUAGE", "C"},
    };
    // With Installed the bus looks in the standard service folders; otherwise only in this
    // desktop's own, which stays empty for None.
    std::ofstream(dir_ / "bus.conf") << busConfig(
        services == Services::Installed ? "  <standard_session_servicedirs/>\n"
                                        : "  <servicedir>" + (dir_ / "services").string() + "</servicedir>\n");
    // The sleep never claims the bus name, so a call that activates this service gets no reply
    // from it.
    if (services == Services::Stuck)
        std::ofstream(dir_ / "services" / "stuck.service") << "[D-BUS Service]\n"
                                                              "Name=org.gnome.evolution.dataserver.Sources5\n"
                                                              "Exec=/bin/sleep 5\n";

    // The bus and the services it starts see these; so does this process.
    for (const auto &[k, v] : env_) {
        if (const char *old = std::getenv(k.c_str())) saved_[k] = old;
        setenv(k.c_str(), v.c_str(), 1);
    }
    // These are removed, not replaced; the bus address is set again once the daemon has reported
    // it.
    for (const char *k : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY"}) {
        if (const char *old = std::getenv(k)) saved_[k] = old;
        unsetenv(k);
    }

    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    std::string config = "--config-file=" + (dir_ / "bus.conf").string();
    std::string printAddress = "--print-address=" + std::to_string(pipeFds[1]);
    bus_ = fork();
    if (bus_ == 0) {
        // The pipe was made close-on-exec; clearing that on the child's write end lets dbus-daemon
        // inherit the descriptor number named in its arguments.
        fcntl(pipeFds[1], F_SETFD, 0);
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, STDIN_FILENO);
        dup2(devnull, STDOUT_FILENO);
        dup2(devnull, STDERR_FILENO);
        execlp("dbus-daemon", "dbus-daemon", "--nofork", "--nopidfile", config.c_str(), printAddress.c_str(),
               static_cast<char *>(nullptr));
        _exit(127);
    }
    // Without this close the read below would never see end of file if the daemon exited before
    // printing an address.
    close(pipeFds[1]);
    std::string address;
    char c;
    while (read(pipeFds[0], &c, 1) == 1 && c != '\n')
        address += c;
    close(pipeFds[0]);
    if (bus_ < 0 || address.empty()) {
        error_ = "dbus-daemon did not start (is the dbus package installed?)";
        return;
    }
    env_["DBUS_SESSION_BUS_ADDRESS"] = address;
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
}

PrivateDesktop::~PrivateDesktop()
{
    if (bus_ > 0) {
        kill(bus_, SIGTERM);
        int status;
        waitpid(bus_, &status, 0);
    }
    // Unsetting comes first, so that variables with no earlier value stay unset while the saved
    // ones return.
    for (const auto &[k, v] : env_)
        unsetenv(k.c_str());
    for (const auto &[k, v] : saved_)
        setenv(k.c_str(), v.c_str(), 1);
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
}

}  // namespace qdtest

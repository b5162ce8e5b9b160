/*
 * Builds a throwaway folder tree under /tmp, writes a bus configuration into it and starts
 * dbus-daemon as a child process. The constructor reports failure through error_ instead of
 * throwing for a failed mkdtemp, pipe or daemon start. The daemon prints its address into a pipe,
 * and that address completes env_. enter() then copies env_ into the calling process, and the
 * destructor stops the daemon before it deletes the tree.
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

extern char **environ;

namespace fs = std::filesystem;

namespace qdtest {

namespace {

// The session bus's own configuration, with the service folders given.
std::string busConfig(const std::string &serviceDirs)
{
    // The tmpdir form lets the daemon choose its own socket name, so the address is known only
    // once the daemon has printed it.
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

// Variables the desktop has none of: no display, no other session bus.
const char *const kUnset[] = {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY"};

// This process's environment with the desktop's variables instead of its own.
std::vector<std::string> environmentWith(const std::map<std::string, std::string> &env)
{
    std::vector<std::string> out;
    for (char **v = environ; *v; ++v) {
        // An entry without "=" yields its whole text as the name.
        std::string name(*v, std::strcspn(*v, "="));
        bool dropped = env.count(name) > 0;
        for (const char *u : kUnset)
            dropped = dropped || name == u;
        if (!dropped) out.emplace_back(*v);
    }
    for (const auto &[k, v] : env)
        out.push_back(k + "=" + v);
    return out;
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
    // The XDG rules want the runtime folder open to its owner alone, whatever the umask gave it.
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
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // daemon reads it.
    std::ofstream(dir_ / "bus.conf") << busConfig(
        services == Services::Installed ? "  <standard_session_servicedirs/>\n"
                                        : "  <servicedir>" + (dir_ / "services").string() + "</servicedir>\n");
    // sleep never claims the bus name, so a caller that activates it gets no answer from it.
    if (services == Services::Stuck)
        std::ofstream(dir_ / "services" / "stuck.service") << "[D-BUS Service]\n"
                                                              "Name=org.gnome.evolution.dataserver.Sources5\n"
                                                              "Exec=/bin/sleep 5\n";

    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    // The bus, and the services it starts, live in the desktop; everything the
    // child needs is made before the fork.
    std::vector<std::string> args = {"dbus-daemon", "--nofork", "--nopidfile",
                                     "--config-file=" + (dir_ / "bus.conf").string(),
                                     "--print-address=" + std::to_string(pipeFds[1])};
    std::vector<std::string> vars = environmentWith(env_);
    // These point into args and vars, which must stay unchanged until the exec.
    std::vector<char *> argv, envp;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string &v : vars)
        envp.push_back(v.data());
    envp.push_back(nullptr);
    bus_ = fork();
    if (bus_ == 0) {
        // Clears close-on-exec on the write end alone, so the descriptor number passed in
        // --print-address is still open in the daemon.
        fcntl(pipeFds[1], F_SETFD, 0);
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, STDIN_FILENO);
        dup2(devnull, STDOUT_FILENO);
        dup2(devnull, STDERR_FILENO);
        execvpe(argv[0], argv.data(), envp.data());
        // _exit skips the exit handlers and stdio buffers copied from the parent.
        _exit(127);
    }
    // With the parent's copy closed, a child that dies early gives end of file below instead of a
    // read that blocks forever.
    close(pipeFds[1]);
    std::string address;
    char c;
    while (read(pipeFds[0], &c, 1) == 1 && c != '\n')
        address += c;
    close(pipeFds[0]);
    // A failed exec shows up here as an empty address.
    if (bus_ < 0 || address.empty()) {
        error_ = "dbus-daemon did not start (is the dbus package installed?)";
        return;
    }
    env_["DBUS_SESSION_BUS_ADDRESS"] = address;
}

PrivateDesktop::~PrivateDesktop()
{
    // A failed fork leaves -1, and kill(-1) would signal every process this user may signal.
    if (bus_ > 0) {
        kill(bus_, SIGTERM);
        int status;
        waitpid(bus_, &status, 0);
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
}

bool PrivateDesktop::enter(const std::map<std::string, std::string> &also)
{
    if (!error_.empty()) return false;
    std::error_code ec;
    // Linux lists one entry per thread here.
    auto threads = std::distance(fs::directory_iterator("/proc/self/task", ec), fs::directory_iterator());
    if (ec || threads != 1) {
        error_ = "the desktop is entered before any thread starts (this process has " + std::to_string(threads) + ")";
        return false;
    }
    for (const auto &[k, v] : env_)
        if (!also.count(k)) setenv(k.c_str(), v.c_str(), 1);
    for (const auto &[k, v] : also)
        setenv(k.c_str(), v.c_str(), 1);
    // The bus address is in env_ and so survives; the display variables go unless also names them.
    for (const char *k : kUnset)
        if (!env_.count(k) && !also.count(k)) unsetenv(k);
    return true;
}

}  // namespace qdtest

/*
 * Runs a child process with its output sent to files, then turns its wait status and those files
 * into a Result. startProgram forks and returns without waiting, so several programs can run side
 * by side; waitProgram polls one, reaps it and reads its files. The remaining functions split and
 * search the captured text or prepare a child's environment.
 */
#include "run_program.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace qdtest {

std::ostream &operator<<(std::ostream &os, const Result &r)
{
    return os << "exit status " << r.status << "\n--- standard output\n" << r.out << "\n--- standard error\n" << r.err;
}

Started startProgram(const Run &run)
{
    std::vector<std::string> envText;
    for (const auto &[k, v] : run.env) envText.push_back(k + "=" + v);
    std::vector<char *> argv{const_cast<char *>(run.program.c_str())}, envp;
    for (const std::string &a : run.args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    // Pointers are taken only after envText is complete, since a growing vector moves its strings
    // and would leave them dangling.
    for (std::string &e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);

    Started started;
    std::string stem = run.name.empty() ? "" : run.name + ".";
    started.out = run.dir / (stem + "stdout");
    started.err = run.dir / (stem + "stderr");
    started.oneFile = run.oneFile;
    const fs::path out = started.out, err = started.err;
    const bool oneFile = run.oneFile;
    pid_t pid = fork();
    if (pid == 0) {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, run.mode);
        int e = oneFile ? o : open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, run.mode);
        int i = open(run.input.c_str(), O_RDONLY);
        if (o < 0 || e < 0 || i < 0) _exit(126);
        dup2(i, 0);
        dup2(o, 1);
        dup2(e, 2);
        // The files are opened before the folder changes, so relative paths to them resolve from
        // the caller's folder, whereas a relative program path resolves from run.dir.
        if (chdir(run.dir.c_str()) != 0) _exit(126);
        // Groups go first and the user last: after setuid to an ordinary user the process may no
        // longer change its groups.
        if (run.uid >= 0 && (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(run.uid)) != 0 ||
                             setuid(static_cast<uid_t>(run.uid)) != 0))
            _exit(125);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    started.pid = pid;
    return started;
}

Result waitProgram(const Started &started)
{
    int status = 0;
    for (int tick = 0;; ++tick) {
        if (waitpid(started.pid, &status, WNOHANG) == started.pid) break;
        // 6000 ticks of 10 ms make one minute; the loop then goes on until the killed child is
        // reaped.
        if (tick == 6000) kill(started.pid, SIGKILL);
        struct timespec t = {0, 10 * 1000 * 1000};
        nanosleep(&t, nullptr);
    }
    Result r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = readFile(started.out);
    if (!started.oneFile) r.err = readFile(started.err);
    return r;
}

Result runProgram(const Run &run) { return waitProgram(startProgram(run)); }

void passSanitizerOptions(std::map<std::string, std::string> &env)
{
    const char *asan = std::getenv("ASAN_OPTIONS");
    // An existing "a=1" becomes "a=1:verify_asan_link_order=0", so the caller's options are kept.
    env["ASAN_OPTIONS"] = std::string(asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0";
    for (const char *name : {"UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char *v = std::getenv(name)) env[name] = v;
}

std::string readFile(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    // A final line feed adds no empty entry: "a\nb\n" gives two.
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

bool hasLine(const std::string &text, const std::string &line)
{
    for (const std::string &l : lines(text))
        if (l == line) return true;
    return false;
}

std::string lastLine(const std::string &text)
{
    auto all = lines(text);
    return all.empty() ? std::string() : all.back();
}

}  // namespace qdtest

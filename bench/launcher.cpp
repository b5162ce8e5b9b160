// bench_launcher IN OUT: runs each program the benchmark sends on IN and
// answers on OUT (launcher.h). Being small, it lends its children no memory of
// its own: their peak memory is theirs.
#include "launcher.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>

int main(int argc, char **argv)
{
    if (argc != 3) return 2;
    const int in = std::atoi(argv[1]), out = std::atoi(argv[2]);
    using namespace qdbench;
    for (;;) {
        std::vector<std::string> args, env;
        if (!receiveStrings(in, &args) || !receiveStrings(in, &env) || args.empty()) return 0;
        std::vector<char *> argp, envp;
        for (std::string &a : args)
            argp.push_back(a.data());
        argp.push_back(nullptr);
        for (std::string &e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        Launched l;
        struct rusage usage;
        auto start = std::chrono::steady_clock::now();
        pid_t pid = fork();
        if (pid == 0) {
            int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 1);
            dup2(devnull, 2);
            close(in);
            close(out);
            execve(argp[0], argp.data(), envp.data());
            _exit(127);
        }
        int status = 0;
        if (pid > 0 && wait4(pid, &status, 0, &usage) == pid) {
            l.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            l.maxRssKiB = double(usage.ru_maxrss);
            l.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (!writeAll(out, &l, sizeof l)) return 0;
    }
}

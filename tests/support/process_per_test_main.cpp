// gtest's main for tests that each need a process of their own (a desktop
// session's libraries keep their bus connection, their threads, and the
// environment those threads read, for the life of the process): a run that
// selects more than one test, or repeats one, runs each test in a child
// process of its own, as ctest does, one after the other, and sums them up.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char **environ;

namespace {

// Set in the children: they run what they are given.
const char kChild[] = "QDTEST_PROCESS_PER_TEST";

// Runs the program; its standard output goes to *out when out is given.
int run(const std::vector<std::string> &args, std::string *out)
{
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    int fds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out) {
        if (pipe(fds) != 0) return -1;
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
    }
    std::fflush(nullptr);
    pid_t pid;
    int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (out) {
        close(fds[1]);
        char buf[4096];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0)
            out->append(buf, size_t(n));
        close(fds[0]);
    }
    if (spawned != 0) return -1;
    int status;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The full names in the output of --gtest_list_tests.
std::vector<std::string> listed(const std::string &text)
{
    std::vector<std::string> names;
    std::string suite;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        line = line.substr(0, line.find("  #"));  // a parameter's description
        if (line.empty()) continue;
        if (line[0] != ' ')
            suite = line;  // "Suite."
        else
            names.push_back(suite + line.substr(line.find_first_not_of(' ')));
    }
    return names;
}

// The one test a filter names, when it names one by its full name.
bool namesOneTest(const std::string &filter)
{
    return !filter.empty() && filter.find_first_of("*?:-") == std::string::npos;
}

}  // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> args(argv, argv + argc);
    testing::InitGoogleTest(&argc, argv);
    const int repeat = GTEST_FLAG_GET(repeat);
    if (std::getenv(kChild) || GTEST_FLAG_GET(list_tests) || (repeat == 1 && namesOneTest(GTEST_FLAG_GET(filter))))
        return RUN_ALL_TESTS();

    // No thread runs yet: the children learn from the environment what they are.
    setenv(kChild, "1", 1);
    std::string list;
    std::vector<std::string> listing = args;
    listing.push_back("--gtest_list_tests");
    if (run(listing, &list) != 0) {
        std::fprintf(stderr, "%s: cannot list its tests\n", argv[0]);
        return 1;
    }
    const std::vector<std::string> names = listed(list);
    // The children get every argument but those that choose and repeat.
    std::vector<std::string> base;
    for (const std::string &a : args)
        if (a.rfind("--gtest_filter=", 0) != 0 && a.rfind("--gtest_repeat=", 0) != 0 &&
            a.rfind("--gtest_shuffle", 0) != 0)
            base.push_back(a);
    std::vector<std::string> failed;
    int passed = 0;
    for (int round = 0; round < std::max(repeat, 1); ++round)
        for (const std::string &name : names) {
            std::vector<std::string> one = base;
            one.push_back("--gtest_filter=" + name);
            if (run(one, nullptr) == 0)
                ++passed;
            else
                failed.push_back(name);
        }
    std::printf("\n[ process per test ] %d passed, %zu failed\n", passed, failed.size());
    for (const std::string &name : failed)
        std::printf("[ process per test ] FAILED %s\n", name.c_str());
    return failed.empty() ? 0 : 1;
}

// A built program run in a child process, as a user runs it, for end-to-end
// tests: its exit status and what it wrote to standard output and error.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace qdtest {

struct Result {
    int status = -1;  // exit status, or 128 + the signal that ended it
    std::string out, err;
};

std::ostream &operator<<(std::ostream &os, const Result &r);

struct Run {
    std::string program;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;  // the whole environment
    // The working folder; standard output and error go to the files "stdout"
    // and "stderr" in it, created with mode.
    std::filesystem::path dir;
    std::filesystem::path input = "/dev/null";  // standard input
    mode_t mode = 0644;
    int uid = -1;  // when not negative, the program runs as this user and group
    // When not empty, the output files are "<name>.stdout" and "<name>.stderr",
    // so that programs run at the same time in one folder keep theirs apart.
    std::string name = {};
    // Standard error goes to the file of standard output (Result::out gets both).
    bool oneFile = false;
};

// A program started and not yet waited for.
struct Started {
    pid_t pid = -1;
    std::filesystem::path out, err;
    bool oneFile = false;
};
Started startProgram(const Run &run);
// Waits for it; one that hangs is killed after a minute.
Result waitProgram(const Started &started);

// Runs the program and waits for it; one that hangs is killed after a minute.
// A child that cannot set up exits 126 (files, folder), 125 (user) or 127 (exec).
Result runProgram(const Run &run);

// Passes the sanitizer options on to a child that has the pause recorder
// preloaded: that library carries no sanitizer runtime of its own.
void passSanitizerOptions(std::map<std::string, std::string> &env);

// Output helpers.
std::string readFile(const std::filesystem::path &path);
std::vector<std::string> lines(const std::string &text);
bool hasLine(const std::string &text, const std::string &line);
std::string lastLine(const std::string &text);

}  // namespace qdtest

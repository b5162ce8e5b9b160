// Shared by the benchmarks: registration of each group, the plug-in's
// standard output kept out of the report, and the paths the build gives.
#pragma once

#include <string>
#include <vector>

struct rusage;

namespace qdtest {
class PrivateDesktop;
}

namespace qdbench {

void registerDialStringBenchmarks();
void registerRegistrationBenchmarks();
void registerDialBenchmarks();
void registerDiscoveryBenchmarks();
void registerAllocationBenchmarks();
void registerContactBenchmarks();
void registerLookupBenchmarks();

// Seconds (wall, CPU) of one iteration of a finished benchmark, the median
// when it was repeated, and one of its counters; negative when it did not run.
double seconds(const std::string &name);
double cpuSeconds(const std::string &name);
double counter(const std::string &name, const std::string &key);

// The words as a C array for exec and spawn: pointers into words, then null.
std::vector<char *> cArgs(const std::vector<std::string> &words);

// Runs a program to its end, its output thrown away: its exit status (or 128
// + the signal) and what it used. False when it could not be started.
bool runToEnd(const std::vector<std::string> &args, int *exitStatus, struct rusage *usage);
// The same with the environment given ("NAME=value" each): the wall time in
// seconds from just before the program is started to its end, or -1; and
// the monotonic clock's time (CLOCK_MONOTONIC, ns) just before it started.
double runTimed(const std::vector<std::string> &args, const std::vector<std::string> &env, int *exitStatus,
                long long *startedNs = nullptr);

// The German dialling settings: international prefix 00, code 49, trunk 0.
void useGermanSettings();

// The generated contact i: "Person 00000i", work number "+49 30 " (1000000 + i),
// mobile "+49 170 " (2000000 + i).
std::string contactCard(int i);
// A private desktop whose one address book holds contacts 0 to n - 1, for
// the whole run (refilled when another n is asked for); null with *error.
qdtest::PrivateDesktop *addressBookOf(int n, std::string *error);

}  // namespace qdbench

// Shared by the benchmarks: registration of each group, the plug-in's
// standard output kept out of the report, and the paths the build gives.
#pragma once

#include <string>
#include <vector>

struct rusage;

namespace qdbench {

void registerDialStringBenchmarks();
void registerRegistrationBenchmarks();
void registerDialBenchmarks();
void registerDiscoveryBenchmarks();
void registerAllocationBenchmarks();
void registerContactBenchmarks();

// Seconds (wall, CPU) of one iteration of a finished benchmark, the median
// when it was repeated, and one of its counters; negative when it did not run.
double seconds(const std::string &name);
double cpuSeconds(const std::string &name);
double counter(const std::string &name, const std::string &key);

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

}  // namespace qdbench

// The benchmark runner: Google Benchmark's own table, then each figure
// beside its anchor from the same run, with its target.
//
// Standard output is where the plug-in writes its lines; it goes to
// /dev/null, and the report to the original standard output.
#include "bench.h"

#include "qd/bundle.h"

#include "plugin/Quilldial.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <ext/stdio_filebuf.h>
#include <iostream>
#include <map>
#include <string>

namespace qdbench {
namespace {

// The -1 defaults match what seconds() and cpuSeconds() return for an unknown name, so summary()
// needs only one test for "not run".
struct Result {
    double seconds = -1;
    double cpuSeconds = -1;
    benchmark::UserCounters counters;
    // Set once the stored figures are those of a median aggregate, so that a single repetition can
    // no longer replace them.
    bool median = false;
};
// Filled by Collector while the benchmarks run and read afterwards through seconds(), cpuSeconds()
// and counter(). Those look up with find, so asking for a benchmark that did not run adds no
// entry.
std::map<std::string, Result> gResults;

class Collector : public benchmark::ConsoleReporter {
public:
    // Keeps one Result for each benchmark and passes the runs on to the console table. Runs with
    // an error are not stored, so their figures show up in the summary as not run.
    void ReportRuns(const std::vector<Run> &runs) override
    {
        // A benchmark with repetitions is represented by its median.
        for (const Run &run : runs) {
            // Of the aggregates only the median is taken. Mean and standard deviation carry the
            // same function name and arguments, and would overwrite it under the same key.
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.error_occurred || (run.run_type != Run::RT_Iteration && !median))
                continue;
            // By function name and arguments: "discovery/127", not "discovery/127/iterations:5".
            std::string key = run.run_name.function_name;
            if (!run.run_name.args.empty())
                key += "/" + run.run_name.args;
            Result &r = gResults[key];
            // The median wins in whichever order the runs arrive: a plain iteration never replaces
            // it, while a median replaces a plain iteration.
            if (r.median && !median)
                continue;
            r.median = median;
            // The adjusted time is per iteration and in the run's own unit. Dividing by the unit's
            // multiplier gives seconds: 2.5 in milliseconds is 2.5 / 1000 = 0.0025.
            r.seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            r.cpuSeconds = run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            r.counters = run.counters;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

// main points this at a stream local to itself before summary() runs, because std::cout leads to
// /dev/null by then.
std::ostream *gOut = &std::cout;

// met: 1 met, 0 missed, -1 not run, 2 no target.
void line(const char *figure, const std::string &value, const std::string &anchor, const char *target, int met)
{
    // The widths are minimums: a longer text pushes the later columns to the right instead of
    // being cut. Only the whole line is bounded, at 255 characters, newline included.
    char buf[256];
    std::snprintf(buf, sizeof buf, "%-34s %-22s %-32s %-18s %s\n", figure, value.c_str(), anchor.c_str(), target,
                  met < 0 ? "not run" : met == 2 ? "" : met ? "met" : "MISSED");
    *gOut << buf;
}

// Both arguments are doubles, so a format may hold only floating-point conversions, two at most.
// With a single conversion b is passed but ignored. The result is cut at 95 characters.
std::string fmt(const char *format, double a, double b = 0)
{
    char buf[96];
    std::snprintf(buf, sizeof buf, format, a, b);
    return buf;
}

void summary()
{
    *gOut << "\n";
    // The value 2 leaves the verdict column blank, which suits the header as well as figures
    // without a target.
    line("figure", "value", "anchor (same run)", "target", 2);

    // CPU-bound figures are compared by CPU time, which other work on the machine disturbs less.
    double ours = cpuSeconds("dialstring/quilldial"), lib = cpuSeconds("dialstring/libphonenumber");
    // The count comes from the quilldial benchmark and divides both times, so both benchmarks must
    // handle the same numbers in one iteration. An iteration of 0.0001 s over 1000 numbers is 100
    // ns each.
    double n = counter("dialstring/quilldial", "numbers");
    if (ours > 0 && lib > 0 && n > 0) {
        double ratio = lib / ours;
        line("dial string rewrite, per number", fmt("%.1f ns", ours / n * 1e9),
             fmt("libphonenumber %.0f ns", lib / n * 1e9), ">= 200x faster", ratio >= 200);
        line("  ratio", fmt("%.0fx", ratio), "", "", ratio >= 200);
    } else {
        line("dial string rewrite", "-", "-", ">= 200x faster", -1);
    }

    // These names must match the keys under which the registration benchmarks are stored, or the
    // rows read "not run".
    for (const char *table : {"real", "65535", "real-binary", "65535-binary"}) {
        const std::string base = std::string("registration/") + table;
        const std::string pair = base + "/paired";
        double ratio = counter(pair, "ratio");
        // The name's beginning chooses the table and "binary" anywhere in it adds the suffix:
        // "real-binary" becomes "registration, country table, binary".
        std::string title = std::string("registration, ") +
                            (std::string(table).rfind("real", 0) == 0 ? "country table" : "65,535 entries") +
                            (std::string(table).find("binary") != std::string::npos ? ", binary" : "");
        if (ratio > 0) {
            double reg = counter(pair, "registration_ms"), parse = counter(pair, "parse_ms");
            line(title.c_str(), fmt("%.2f ms", reg), fmt("libplist parse %.2f ms", parse), "<= 1.2x the parse",
                 ratio <= 1.2);
            line("  time ratio", fmt("%.2fx", ratio), "", "", ratio <= 1.2);
            double regPeak = counter(pair, "registration_peak_KiB");
            double parsePeak = counter(pair, "parse_peak_KiB");
            line("  peak heap", fmt("%.0f KiB", regPeak), fmt("libplist parse %.0f KiB", parsePeak),
                 "<= 1.2x the parse", regPeak <= 1.2 * parsePeak);
            line("  peak heap ratio", fmt("%.2fx", regPeak / parsePeak), "", "", regPeak <= 1.2 * parsePeak);
            // The reader and settings rows are left out when they have no result. The settings
            // benchmark is registered only for the two XML tables, so the binary ones have no such
            // row.
            double read = cpuSeconds(base + "/reader");
            if (read > 0)
                line("  qd::parsePlist alone", fmt("%.3f ms", read * 1e3), "", "", 2);
            double scan = cpuSeconds(base + "/settings");
            if (scan > 0)
                line("  ABActionRegisterCallbacks alone", fmt("%.3f ms", scan * 1e3), "", "", 2);
        } else {
            line(title.c_str(), "-", "-", "<= 1.2x the parse", -1);
        }
    }

    double above = counter("dial/real-pauses", "above_floor_ms");
    // Whether the dial ran is decided by its time and not by the counter, because the counter is a
    // difference from the floor and -1 would be ambiguous there.
    if (seconds("dial/real-pauses") > 0) {
        double alone = counter("dial/real-pauses", "pauses_alone_above_floor_ms");
        // The wall time is rebuilt from the floor: 1.5 ms above gives 2060 + 1.5 = 2061.5 ms.
        line("complete dial, real pauses", fmt("%.2f ms above", above), fmt("floor 2060 ms, wall %.1f ms", 2060 + above),
             "<= 5 ms above", above <= 5);
        line("  the pauses slept alone", fmt("%.2f ms above", alone), "same rounds", "", 2);
    } else {
        line("complete dial, real pauses", "-", "-", "<= 5 ms above", -1);
    }

    double cpu = counter("process/dial", "cpu_ms");
    double startCpu = counter("process/version", "cpu_ms");
    // Zero is a valid CPU time, so only the negative "not run" value is excluded.
    if (cpu >= 0)
        line("quilldial --simulate dial, CPU", fmt("%.1f ms", cpu),
             startCpu >= 0 ? fmt("quilldial --version %.1f ms", startCpu) : std::string("-"), "<= 20 ms", cpu <= 20);
    else
        line("quilldial --simulate dial, CPU", "-", "-", "<= 20 ms", -1);

    if (counter("process/dial-wall", "ratio") > 0) {
        line("quilldial --simulate dial, wall", fmt("%.1f ms", counter("process/dial-wall", "dial_ms")),
             fmt("pauses alone %.1f ms", counter("process/dial-wall", "pauses_alone_ms")), "", 2);
        line("  above the pauses alone", fmt("%.2f ms", counter("process/dial-wall", "difference_ms")),
             fmt("rounds %.2f to %.2f ms", counter("process/dial-wall", "difference_min_ms"),
                 counter("process/dial-wall", "difference_max_ms")),
             "", 2);
        line("  ratio", fmt("%.4fx", counter("process/dial-wall", "ratio")), "", "", 2);
    } else {
        line("quilldial --simulate dial, wall", "-", "-", "", -1);
    }
    const std::string first = "process/first-request/10000";
    // The test is on with_book_ms, since later_ms is a difference and a value below zero would not
    // prove that the benchmark was skipped.
    if (counter(first, "with_book_ms") >= 0) {
        double later = counter(first, "later_ms");
        line("first USB request, 10,000 contacts", fmt("%.1f ms", counter(first, "with_book_ms")),
             fmt("no session bus %.1f ms", counter(first, "without_book_ms")), "<= 10 ms later", later <= 10);
        line("  later by", fmt("%.1f ms", later), "", "", later <= 10);
    } else {
        line("first USB request, 10,000 contacts", "-", "-", "<= 10 ms later", -1);
    }

    double d1 = cpuSeconds("discovery/1"), d127 = cpuSeconds("discovery/127");
    // Subtracting the one-device time removes the fixed cost and leaves 127 - 1 = 126 further
    // devices. With 1 us and 13.6 us, 12.6 us / 126 is 100 ns per device.
    if (d1 > 0 && d127 > 0)
        line("discovery, per attached device", fmt("%.1f ns", (d127 - d1) / 126 * 1e9),
             fmt("1 device %.2f us, 127 %.2f us", d1 * 1e6, d127 * 1e6), "", 2);
    else
        line("discovery, per attached device", "-", "-", "", -1);

    const std::string file = "contacts/file/paired/100000";
    if (counter(file, "ratio") > 0) {
        double listing = counter(file, "quilldial_s"), parse = counter(file, "libebook_s");
        // Both are in KiB, so the limit compares them directly; the division by 1024 is only for
        // showing MiB.
        double peak = counter(file, "quilldial_peak_KiB"), size = counter(file, "file_KiB");
        line("contacts, 100,000 from a file", fmt("%.2f s", listing), fmt("libebook streamed %.2f s", parse),
             "<= 1x the parse", listing <= parse);
        line("  time ratio", fmt("%.2fx", listing / parse), "", "", listing <= parse);
        line("  peak memory", fmt("%.1f MiB", peak / 1024),
             fmt("file %.1f MiB, libebook %.1f MiB", size / 1024, counter(file, "libebook_peak_KiB") / 1024),
             "<= 2x the file", peak <= 2 * size);
    } else {
        line("contacts, 100,000 from a file", "-", "-", "<= 1x the parse", -1);
    }
    const std::string book = "contacts/addressbook/paired/10000";
    if (counter(book, "ratio") > 0) {
        line("contacts, 10,000 from an address book", fmt("%.2f s", counter(book, "quilldial_s")),
             fmt("addressbook-export %.2f s", counter(book, "export_s")), "", 2);
        line("  peak memory", fmt("%.1f MiB", counter(book, "quilldial_peak_KiB") / 1024),
             fmt("export %.1f MiB", counter(book, "export_peak_KiB") / 1024), "", 2);
    } else {
        line("contacts, 10,000 from an address book", "-", "-", "", -1);
    }

    struct Book {
        const char *contacts, *words;
        bool target;  // the name within 100 ms: at 10,000
    };
    // Only the smaller book has a target. The larger one passes 2 as its verdict and gets a blank
    // column, but still reads "not run" when it has no result.
    for (const Book &b : {Book{"10000", "10,000", true}, Book{"100000", "100,000", false}}) {
        const std::string name = std::string("lookup/name/") + b.contacts;
        const std::string title = std::string("contact of a number, ") + b.words;
        double ms = counter(name, "quilldial_ms");
        if (ms >= 0) {
            line(title.c_str(), fmt("%.1f ms", ms), fmt("libebook alone %.1f ms", counter(name, "libebook_ms")),
                 b.target ? "<= 100 ms" : "", b.target ? ms <= 100 : 2);
            line("  the candidates' query alone", fmt("%.1f ms", counter(name, "candidates_query_ms")),
                 "(a book connected)", "", 2);
            line("  the book's national-number query", fmt("%.1f ms", counter(name, "national_query_ms")),
                 "(the lookup's query before)", "", 2);
        } else {
            line(title.c_str(), "-", "-", b.target ? "<= 100 ms" : "", -1);
        }
        const std::string firstRequest = std::string("lookup/first-request/") + b.contacts;
        const std::string dial = std::string("  first USB request, ") + b.words;
        double later = counter(firstRequest, "later_ms");
        if (counter(firstRequest, "with_book_ms") >= 0) {
            line(dial.c_str(), fmt("%.1f ms later", later),
                 fmt("without a book %.1f ms", counter(firstRequest, "without_book_ms")), "<= 10 ms later",
                 later <= 10);
            line("  the name shown, from the start", fmt("%.1f ms", counter(firstRequest, "name_shown_ms")),
                 fmt("named in %.0f of the dials", counter(firstRequest, "named")), "", 2);
        } else {
            line(dial.c_str(), "-", "-", "<= 10 ms later", -1);
        }
    }

    for (const char *what : {"buildDialString", "sendATCommand", "transferData"}) {
        const std::string name = std::string("allocations/") + what;
        // The verdict uses the value before rounding: 0.4 would print as 0 and still count as
        // missed, since the target is exactly none.
        double own = counter(name, "plugin");
        double sim = counter(name, "simulated_services");
        std::string title = std::string("heap allocations, ") + what;
        if (own >= 0)
            line(title.c_str(), fmt("%.0f", own),
                 sim >= 0 ? fmt("with simulated services %.0f", sim) : std::string(), "0", own == 0);
        else
            line(title.c_str(), "-", "-", "0", -1);
    }
}

}  // namespace

// The name must be the key Collector builds, function name and arguments without suffixes such as
// the iteration count. The result is wall time per iteration, or -1 when nothing is stored.
double seconds(const std::string &name)
{
    auto it = gResults.find(name);
    return it == gResults.end() ? -1 : it->second.seconds;
}

double cpuSeconds(const std::string &name)
{
    auto it = gResults.find(name);
    return it == gResults.end() ? -1 : it->second.cpuSeconds;
}

// Returns -1 both for a benchmark without a result and for a counter it did not set. A counter
// that can be negative therefore needs another one to tell whether it ran.
double counter(const std::string &name, const std::string &key)
{
    auto it = gResults.find(name);
    if (it == gResults.end())
        return -1;
    auto c = it->second.counters.find(key);
    return c == it->second.counters.end() ? -1 : c->second.value;
}

// The pointers borrow the strings' own storage, so words must outlive the result and stay
// unchanged meanwhile. The closing null is the end mark that posix_spawn expects of argv and envp.
std::vector<char *> cArgs(const std::vector<std::string> &words)
{
    std::vector<char *> out;
    for (const std::string &w : words)
        out.push_back(const_cast<char *>(w.c_str()));
    out.push_back(nullptr);
    return out;
}

// Runs a program with this process's environment and waits for it. args[0] must be a path, as
// posix_spawn does not search PATH. On false, exitStatus has not been written.
bool runToEnd(const std::vector<std::string> &args, int *exitStatus, struct rusage *usage)
{
    std::vector<char *> argv = cArgs(args);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    // A normal exit gives its own code and death by a signal gives 128 plus its number, as shells
    // do: signal 9 becomes 137.
    int status = 0;
    // wait4 reports the usage of this one child, whereas getrusage with RUSAGE_CHILDREN would add
    // up all children waited for so far.
    if (wait4(pid, &status, 0, usage) != pid) return false;
    *exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
}

// Returns the wall time in seconds, or -1 when the program could not be started or waited for. env
// is the child's whole environment, not an addition to the current one. startedNs may be null.
double runTimed(const std::vector<std::string> &args, const std::vector<std::string> &env, int *exitStatus,
                long long *startedNs)
{
    std::vector<char *> argv = cArgs(args), envp = cArgs(env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    timespec start, end;
    // Read after the file actions are set up and just before the spawn, so the time covers process
    // creation and loading but not the preparation.
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t pid;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    clock_gettime(CLOCK_MONOTONIC, &end);
    *exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // The start is on the CLOCK_MONOTONIC scale, so it can be compared with other readings of that
    // clock.
    if (startedNs) *startedNs = (long long)start.tv_sec * 1000000000LL + start.tv_nsec;
    // The nanosecond part may be negative and still adds up: from 1.9 s to 3.1 s is 2 + (-0.8) =
    // 1.2 s.
    return double(end.tv_sec - start.tv_sec) + double(end.tv_nsec - start.tv_nsec) * 1e-9;
}

// Leaves the plug-in's global settings as registration set them, for the caller to use. Ends the
// whole run on failure, because figures measured with other settings would mean nothing.
void useGermanSettings()
{
    // Registered from the built bundle in de_DE, so that the rewrite has the
    // country table's calling codes as a user in Germany has them.
    std::string error;
    ABActionCallbacks *callbacks = qd::openBundle(QD_BENCH_BUNDLE, &error) ? ABActionRegisterCallbacks() : nullptr;
    std::free(callbacks);
    qd::closeAllBundles();
    // Besides Germany's own code and prefixes and an empty user prefix, the entry for 44 must be
    // known. That shows the table of foreign codes was filled too, not just the user's country.
    if (!callbacks || std::strcmp(phoneCode, "49") != 0 || std::strcmp(phoneIDD, "00") != 0 ||
        std::strcmp(phoneNDD, "0") != 0 || numberPrefix[0] != '\0' || !(callingCodes[44].flags & callingCodeKnown)) {
        std::fprintf(stderr, "quilldial_bench: registration in de_DE from %s failed %s\n", QD_BENCH_BUNDLE,
                     error.c_str());
        std::exit(1);
    }
}

}  // namespace qdbench

int main(int argc, char **argv)
{
    // The report goes to the original standard output; the plug-in's lines to /dev/null.
    std::fflush(stdout);
    // The copy must be made before dup2 replaces descriptor 1, or the original output could no
    // longer be reached.
    int report = dup(1);
    int null = open("/dev/null", O_WRONLY);
    if (report < 0 || null < 0 || dup2(null, 1) < 0) {
        std::perror("quilldial_bench");
        return 1;
    }
    close(null);
    // The buffer owns the copied descriptor and closes it when destroyed. It is declared before
    // the stream that uses it, and so outlives it.
    __gnu_cxx::stdio_filebuf<char> reportBuffer(report, std::ios::out);
    std::ostream reportStream(&reportBuffer);
    qdbench::gOut = &reportStream;

    // Set before any benchmark runs, so that registration sees the German locale; programs started
    // by runToEnd inherit it as well.
    setenv("LC_ALL", "de_DE.UTF-8", 1);
    // Initialize removes the library's own flags from argv, so whatever remains is an argument
    // nobody knows, and the run stops there.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // Registration has to come before RunSpecifiedBenchmarks, which runs only what is registered
    // by then.
    qdbench::registerDialStringBenchmarks();
    qdbench::registerRegistrationBenchmarks();
    qdbench::registerDialBenchmarks();
    qdbench::registerDiscoveryBenchmarks();
    qdbench::registerAllocationBenchmarks();
    qdbench::registerContactBenchmarks();
    qdbench::registerLookupBenchmarks();

    qdbench::Collector collector;
    // Without this the library's table would go to std::cout, which is /dev/null now. Sharing the
    // stream with the summary also keeps the two in order.
    collector.SetOutputStream(&reportStream);
    collector.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&collector);
    // Must follow the run, since it reads what the collector stored. Benchmarks excluded by a
    // filter appear as "not run".
    qdbench::summary();
    reportStream.flush();
    benchmark::Shutdown();
    // A missed target does not change the exit status; the verdicts are only in the report.
    return 0;
}

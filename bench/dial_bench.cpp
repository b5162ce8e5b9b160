// One complete dial on the simulated default phone with the product's real
// pauses, against the floor of the pauses themselves (eight exchanges of
// 220 ms and the 300 ms before the dial command) and against the same pauses
// slept alone in the same round; the CPU time of a
// whole `quilldial --simulate dial` process, beside that of the same
// program's start alone (`quilldial --version`); and the wall time of that
// whole process, from its start to its end, against a program that sleeps
// the same pauses and does nothing else, also a whole process.
#include "bench.h"

#include "atdial/timing.h"
#include "plugin/Quilldial.h"
#include "qd/iousb.h"
#include "qd/sim.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace qdbench {
namespace {

// Eight exchanges and the pause before the dial command.
constexpr double kFloorMs = (8.0 * (kAfterCommandPause + kAfterReadPause + kAfterReplyPause) + kBeforeDialPause) / 1000;

// The pauses of one dial slept alone, in their order: where the system's own
// wake-ups land.
double pausesAloneMs()
{
    auto start = std::chrono::steady_clock::now();
    for (int command = 0; command < 8; ++command) {
        if (command == 7) usleep(kBeforeDialPause);
        usleep(kAfterCommandPause);
        usleep(kAfterReadPause);
        usleep(kAfterReplyPause);
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Each round sleeps the pauses alone, then dials; both against the floor.
void dialRealPauses(benchmark::State &state)
{
    std::strcpy(dialNumCString, "0301234");
    double aboveMs = 0, aloneMs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        aloneMs += pausesAloneMs() - kFloorMs;
        auto backend = qd::usb::makeDefaultPhoneBackend();
        qd::usb::setBackend(backend);
        qd::usb::clearTranscript();
        state.ResumeTiming();

        auto start = std::chrono::steady_clock::now();
        QuilldialInit();
        auto end = std::chrono::steady_clock::now();

        state.PauseTiming();
        aboveMs += std::chrono::duration<double, std::milli>(end - start).count() - kFloorMs;
        std::size_t sent = backend->simDevices().front()->commands().size();
        qd::usb::setBackend(nullptr);
        state.ResumeTiming();
        if (sent != 8) {
            state.SkipWithError(("the phone received " + std::to_string(sent) + " commands, not 8").c_str());
            break;
        }
    }
    state.counters["above_floor_ms"] = aboveMs / (double)state.iterations();
    state.counters["pauses_alone_above_floor_ms"] = aloneMs / (double)state.iterations();
}

#ifdef QD_BENCH_HOST
// CPU time (user and system) of one run of the program, or -1.
double childCpuMs(const std::vector<std::string> &args, int *exitStatus)
{
    struct rusage usage;
    if (!runToEnd(args, exitStatus, &usage)) return -1;
    auto ms = [](const timeval &t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}
#endif

void process(benchmark::State &state, [[maybe_unused]] std::vector<std::string> args)
{
#ifndef QD_BENCH_HOST
    state.SkipWithError("the host program is not part of this build");
    return;
#else
    args.insert(args.begin(), QD_BENCH_HOST);
    double cpu = 0;
    for (auto _ : state) {
        int status = -1;
        double ms = childCpuMs(args, &status);
        if (ms < 0 || status != 0) {
            state.SkipWithError(("the program did not run cleanly, exit status " + std::to_string(status)).c_str());
            return;
        }
        cpu += ms;
    }
    state.counters["cpu_ms"] = cpu / (double)state.iterations();
#endif
}

#if defined(QD_BENCH_HOST) && defined(QD_BENCH_PAUSES) && defined(QD_BENCH_PAUSES_ALONE)
// The pauses of one dial as the product's timing asks for them, in order.
std::vector<useconds_t> scheduledPauses()
{
    std::vector<useconds_t> p;
    for (int command = 0; command < 8; ++command) {
        if (command == 7) p.push_back(kBeforeDialPause);
        p.insert(p.end(), {kAfterCommandPause, kAfterReadPause, kAfterReplyPause});
    }
    return p;
}

// A desktop without a session bus (so no address book and no notification):
// a HOME and a runtime folder of the benchmark's own, removed at the end.
struct Session {
    fs::path dir;
    std::vector<std::string> env;
    Session()
    {
        char tmpl[] = "/tmp/qd-bench-dial-XXXXXX";
        if (!mkdtemp(tmpl)) return;
        dir = tmpl;
        fs::create_directories(dir / "home");
        mkdir((dir / "run").c_str(), 0700);
        env = {"PATH=/usr/bin:/bin", "HOME=" + (dir / "home").string(), "XDG_RUNTIME_DIR=" + (dir / "run").string(),
               "LC_ALL=de_DE.UTF-8"};
    }
    ~Session()
    {
        if (!dir.empty()) fs::remove_all(dir);
    }
};

// The pauses one dial asked for, recorded (not slept) by the pause recorder.
bool recordPauses(const Session &session, const std::vector<std::string> &dial, std::vector<useconds_t> *pauses)
{
    const fs::path file = session.dir / "pauses";
    fs::remove(file);
    std::vector<std::string> env = session.env;
    env.push_back(std::string("LD_PRELOAD=") + QD_BENCH_PAUSES);
    env.push_back("QDTEST_PAUSES_FILE=" + file.string());
    int status = -1;
    if (runTimed(dial, env, &status) < 0 || status != 0) return false;
    std::ifstream in(file);
    pauses->clear();
    for (unsigned long us; in >> us;)
        pauses->push_back(useconds_t(us));
    return true;
}

// A whole `quilldial --simulate dial` with its real pauses against a whole
// program that only sleeps the pauses that dial asks for, alternately (each
// first in turn), wall time from the start of each to its end.
void dialProcessWall(benchmark::State &state)
{
    Session session;
    if (session.env.empty()) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::vector<std::string> dial{QD_BENCH_HOST, "--simulate", "dial", "+49 30 1234"};
    // The schedule comes from the dial itself (this also makes the per-user
    // settings copy, outside the rounds), checked against the product's timing.
    std::vector<useconds_t> pauses;
    if (!recordPauses(session, dial, &pauses)) {
        state.SkipWithError("the dial with the pause recorder did not run cleanly");
        return;
    }
    if (pauses != scheduledPauses()) {
        state.SkipWithError(("the dial asked for " + std::to_string(pauses.size()) +
                             " pauses, not the 25 of atdial/timing.h and atdial/sequence.cpp")
                                .c_str());
        return;
    }
    std::vector<std::string> alone{QD_BENCH_PAUSES_ALONE};
    for (useconds_t us : pauses)
        alone.push_back(std::to_string(us));

    int status = -1;
    if (runTimed(dial, session.env, &status) < 0 || status != 0 || runTimed(alone, session.env, &status) < 0 ||
        status != 0) {
        state.SkipWithError("a program did not run cleanly before the rounds");
        return;
    }
    double dialSum = 0, aloneSum = 0;
    std::vector<double> differences;
    for (auto _ : state) {
        double t[2] = {-1, -1};
        const bool dialFirst = differences.size() % 2 == 0;
        for (int k = 0; k < 2; ++k) {
            const bool dialNow = (k == 0) == dialFirst;
            int rc = -1;
            double s = runTimed(dialNow ? dial : alone, session.env, &rc);
            if (s < 0 || rc != 0) {
                state.SkipWithError(("a program did not run cleanly, exit status " + std::to_string(rc)).c_str());
                return;
            }
            t[dialNow ? 0 : 1] = s * 1e3;
        }
        dialSum += t[0];
        aloneSum += t[1];
        differences.push_back(t[0] - t[1]);
    }
    const double n = double(differences.size());
    std::sort(differences.begin(), differences.end());
    state.counters["dial_ms"] = dialSum / n;
    state.counters["pauses_alone_ms"] = aloneSum / n;
    state.counters["floor_ms"] = kFloorMs;
    state.counters["difference_ms"] = (dialSum - aloneSum) / n;
    state.counters["difference_min_ms"] = differences.front();
    state.counters["difference_max_ms"] = differences.back();
    state.counters["ratio"] = dialSum / aloneSum;
}
#endif

}  // namespace

void registerDialBenchmarks()
{
    benchmark::RegisterBenchmark("dial/real-pauses", dialRealPauses)
        ->Iterations(5)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("process/dial", process,
                                 std::vector<std::string>{"--simulate", "dial", "+49 30 1234"})
        ->Iterations(5)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("process/version", process, std::vector<std::string>{"--version"})
        ->Iterations(5)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
#if defined(QD_BENCH_HOST) && defined(QD_BENCH_PAUSES) && defined(QD_BENCH_PAUSES_ALONE)
    benchmark::RegisterBenchmark("process/dial-wall", dialProcessWall)
        ->Iterations(5)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
#endif
}

}  // namespace qdbench

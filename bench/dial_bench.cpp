// One complete dial on the simulated default phone with the product's real
// pauses, against the floor of the pauses themselves (eight exchanges of
// 220 ms and the 300 ms before the dial command) and against the same pauses
// slept alone in the same round; and the CPU time of a
// whole `quilldial --simulate dial` process, beside that of the same
// program's start alone (`quilldial --version`).
#include "bench.h"

#include "atdial/timing.h"
#include "plugin/Quilldial.h"
#include "qd/iousb.h"
#include "qd/sim.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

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
}

}  // namespace qdbench

// Registration on a bundle: reading its Info.plist into foundation objects
// (the bundle's opening) and ABActionRegisterCallbacks, against libplist
// reading and parsing the same file alone: time and peak heap. With the real
// country table in a German locale, and with a table of 65,535 entries of
// which none matches; each with its Info.plist as XML and as a binary list
// (the same tree written by libplist's plist_to_bin).
#include "alloc_hook.h"
#include "bench.h"

#include "plugin/Quilldial.h"
#include "qd/bundle.h"

#include <benchmark/benchmark.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace qdbench {
namespace {

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Removes the generated bundle when the run ends.
struct TempDir {
    std::string path;
    ~TempDir()
    {
        if (!path.empty())
            std::filesystem::remove_all(path);
    }
};

// The folder of the generated bundles, made once.
const std::string &rootDir()
{
    static TempDir dir;
    if (dir.path.empty()) {
        const char *tmp = std::getenv("TMPDIR");
        std::string root = std::string(tmp && *tmp ? tmp : "/tmp") + "/qd-bench-XXXXXX";
        if (mkdtemp(root.data())) dir.path = root;
    }
    return dir.path;
}

// A bundle whose country table has 65,535 entries, none of them for DE.
std::string bigBundle()
{
    static const std::string dir = [] {
        const std::string &root = rootDir();
        if (root.empty()) return std::string();
        std::string bundle = root + "/Big.bundle";
        mkdir(bundle.c_str(), 0700);
        mkdir((bundle + "/Contents").c_str(), 0700);
        std::ofstream out(bundle + "/Contents/Info.plist");
        out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
               "\t<key>CFBundleIdentifier</key>\n\t<string>" QUILLDIAL_BUNDLE_ID "</string>\n"
               "\t<key>CFBundleExecutable</key>\n\t<string>Quilldial</string>\n"
               "\t<key>CountryISOCodes</key>\n\t<dict>\n";
        char iso[8];
        for (unsigned i = 0; i < 65535; ++i) {
            std::snprintf(iso, sizeof iso, "Z%05X", i);
            out << "\t\t<key>" << iso << "</key>\n\t\t<dict>\n"
                << "\t\t\t<key>countryISO</key>\n\t\t\t<string>" << iso << "</string>\n"
                << "\t\t\t<key>phoneCode</key>\n\t\t\t<string>999</string>\n"
                << "\t\t\t<key>phoneIDD</key>\n\t\t\t<string>00</string>\n"
                << "\t\t\t<key>phoneNDD</key>\n\t\t\t<string>0</string>\n\t\t</dict>\n";
        }
        out << "\t</dict>\n</dict>\n</plist>\n";
        return out ? bundle : std::string();
    }();
    return dir;
}

// A copy of a bundle whose Info.plist is the same tree as a binary list.
std::string binaryCopy(const std::string &bundle, const std::string &name)
{
    if (bundle.empty() || rootDir().empty()) return std::string();
    const std::string copy = rootDir() + "/" + name;
    std::error_code error;
    std::filesystem::copy(bundle, copy, std::filesystem::copy_options::recursive, error);
    const std::string xml = readFile(bundle + "/Contents/Info.plist");
    plist_t root = nullptr;
    plist_from_memory(xml.data(), (uint32_t)xml.size(), &root);
    char *bin = nullptr;
    uint32_t length = 0;
    if (root) plist_to_bin(root, &bin, &length);
    plist_free(root);
    if (error || !bin) return std::string();
    std::ofstream out(copy + "/Contents/Info.plist", std::ios::binary | std::ios::trunc);
    out.write(bin, length);
    plist_to_bin_free(bin);
    return out ? copy : std::string();
}

// 0 and 1: the built bundle and the 65,535 entries as XML; 2 and 3 the same as binary lists.
std::string bundleFor(int table)
{
    static const std::string realBinary = binaryCopy(QD_BENCH_BUNDLE, "RealBinary.bundle");
    static const std::string bigBinary = binaryCopy(bigBundle(), "BigBinary.bundle");
    switch (table) {
    case 0: return QD_BENCH_BUNDLE;
    case 1: return bigBundle();
    case 2: return realBinary;
    default: return bigBinary;
    }
}

bool registerOnce(const std::string &dir)
{
    std::string error;
    if (!qd::openBundle(dir, &error))
        return false;
    ABActionCallbacks *callbacks = ABActionRegisterCallbacks();
    bool ok = callbacks != nullptr;
    std::free(callbacks);
    qd::closeAllBundles();
    return ok;
}

bool parseOnce(const std::string &path)
{
    std::string bytes = readFile(path);
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), (uint32_t)bytes.size(), &root);
    bool ok = root != nullptr;
    plist_free(root);
    return ok;
}

double threadCpuSeconds()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

// Registration and the parse, one after the other in every round, so that
// both meet the same state of the machine; CPU time of this thread.
void paired(benchmark::State &state, int table)
{
    const std::string dir = bundleFor(table);
    const std::string path = dir + "/Contents/Info.plist";
    // First-use costs stay out of the figures.
    if (!registerOnce(dir) || !parseOnce(path)) {
        state.SkipWithError(("cannot register or parse " + dir).c_str());
        return;
    }
    // The country table gives the settings of Germany in de_DE, whatever the list's form.
    if ((table == 0 || table == 2) && std::strcmp(phoneCode, "49") != 0) {
        state.SkipWithError(("registration from " + dir + " did not give the calling code 49").c_str());
        return;
    }
    heapWindowStart();
    registerOnce(dir);
    HeapUse registrationHeap = heapWindowEnd();
    heapWindowStart();
    parseOnce(path);
    HeapUse parseHeap = heapWindowEnd();

    // glibc defers merging freed small blocks until a later large request,
    // which then pays for them: in a paired round each side would pay part of
    // the other's frees. Without the fast bins every free is paid on the spot.
    mallopt(M_MXFAST, 0);
    double registration = 0, parse = 0;
    for (auto _ : state) {
        double t0 = threadCpuSeconds();
        parseOnce(path);
        double t1 = threadCpuSeconds();
        registerOnce(dir);
        double t2 = threadCpuSeconds();
        parse += t1 - t0;
        registration += t2 - t1;
    }
    mallopt(M_MXFAST, 64 * sizeof(size_t) / 4);
    const double n = (double)state.iterations();
    state.counters["registration_ms"] = registration / n * 1e3;
    state.counters["parse_ms"] = parse / n * 1e3;
    state.counters["ratio"] = registration / parse;
    state.counters["registration_peak_KiB"] = registrationHeap.peakBytes / 1024.0;
    state.counters["parse_peak_KiB"] = parseHeap.peakBytes / 1024.0;
    state.counters["file_KiB"] = double(std::filesystem::file_size(path)) / 1024;
}

// The foundation's reader alone: the same file read into foundation objects
// (libplist's parse and the conversion), and given back.
void reader(benchmark::State &state, int table)
{
    const std::string path = bundleFor(table) + "/Contents/Info.plist";
    for (auto _ : state) {
        std::string bytes = readFile(path);
        std::string error;
        CFTypeRef root = qd::parsePlist(bytes, &error);
        if (!root) {
            state.SkipWithError(error.c_str());
            return;
        }
        CFRelease(root);
    }
}

// ABActionRegisterCallbacks alone, on a bundle opened once.
void settings(benchmark::State &state, int table)
{
    std::string error;
    if (!qd::openBundle(bundleFor(table), &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    for (auto _ : state)
        std::free(ABActionRegisterCallbacks());
    qd::closeAllBundles();
}

}  // namespace

void registerRegistrationBenchmarks()
{
    for (int table : {0, 1, 2, 3}) {
        const char *names[] = {"registration/real/", "registration/65535/", "registration/real-binary/",
                               "registration/65535-binary/"};
        const std::string base = names[table];
        // Repeated, each figure the median: the large table takes half a second a run.
        auto repeat = [](benchmark::internal::Benchmark *b) {
            b->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true);
        };
        repeat(benchmark::RegisterBenchmark((base + "paired").c_str(), paired, table));
        repeat(benchmark::RegisterBenchmark((base + "reader").c_str(), reader, table));
        // The same foundation objects whatever the list's form.
        if (table < 2) repeat(benchmark::RegisterBenchmark((base + "settings").c_str(), settings, table));
    }
}

}  // namespace qdbench

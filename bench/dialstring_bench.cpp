// The dial string rewrite against libphonenumber's parse and out-of-country
// formatting, on libphonenumber's own example number of every region, each
// written "+CC national..." as a contact would hold it, from Germany.
#include "bench.h"

#include "plugin/Quilldial.h"

#include <benchmark/benchmark.h>
#include <phonenumbers/phonenumberutil.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace qdbench {

using i18n::phonenumbers::PhoneNumber;
using i18n::phonenumbers::PhoneNumberUtil;

// Built once, on the first call, and shared by reference afterwards. The set keeps the regions
// sorted, so the numbers come in a fixed order; regions without an example number are left out.
const std::vector<std::string> &exampleNumbers()
{
    static const std::vector<std::string> numbers = [] {
        const PhoneNumberUtil &util = *PhoneNumberUtil::GetInstance();
        std::set<std::string> regions;
        util.GetSupportedRegions(&regions);
        std::vector<std::string> out;
        for (const std::string &region : regions) {
            PhoneNumber number;
            if (!util.GetExampleNumber(region, &number))
                continue;
            std::string text;
            util.Format(number, PhoneNumberUtil::INTERNATIONAL, &text);
            // 62 characters and the terminator take 63 bytes, which fits the 64-byte buffers the
            // numbers are copied into.
            if (text.size() <= 62)
                out.push_back(text);
        }
        return out;
    }();
    return numbers;
}

namespace {

void ours(benchmark::State &state)
{
    useGermanSettings();
    // Fetched before the loop so that building the list on first use is not timed.
    const std::vector<std::string> &numbers = exampleNumbers();
    char buffer[64];
    for (auto _ : state) {
        for (const std::string &n : numbers) {
            // Each call gets a fresh copy, terminator included, so nothing an earlier call left in
            // the buffer carries over. The copy is part of the measured time.
            std::memcpy(buffer, n.c_str(), n.size() + 1);
            buildDialString(buffer);
            benchmark::DoNotOptimize(buffer);
        }
    }
    state.counters["numbers"] = (double)numbers.size();
    // One iteration handles the whole list, so 10 iterations over 200 numbers count as 2000 items.
    state.SetItemsProcessed((int64_t)(state.iterations() * numbers.size()));
}

// The same list and item count as ours, so the two rates compare directly.
void libphonenumber(benchmark::State &state)
{
    const PhoneNumberUtil &util = *PhoneNumberUtil::GetInstance();
    const std::vector<std::string> &numbers = exampleNumbers();
    std::string out;
    for (auto _ : state) {
        for (const std::string &n : numbers) {
            PhoneNumber number;
            // "DE" is the default region for numbers without a country code; these start with "+",
            // so their own code decides. In the next call it is the country dialled from.
            util.Parse(n, "DE", &number);
            util.FormatOutOfCountryCallingNumber(number, "DE", &out);
            benchmark::DoNotOptimize(out);
        }
    }
    state.counters["numbers"] = (double)numbers.size();
    state.SetItemsProcessed((int64_t)(state.iterations() * numbers.size()));
}

}  // namespace

// Both run five times and report only the aggregates, such as mean and median, not the single
// runs.
void registerDialStringBenchmarks()
{
    benchmark::RegisterBenchmark("dialstring/quilldial", ours)
        ->Unit(benchmark::kMicrosecond)
        ->Repetitions(5)
        ->ReportAggregatesOnly(true);
    benchmark::RegisterBenchmark("dialstring/libphonenumber", libphonenumber)
        ->Unit(benchmark::kMicrosecond)
        ->Repetitions(5)
        ->ReportAggregatesOnly(true);
}

}  // namespace qdbench

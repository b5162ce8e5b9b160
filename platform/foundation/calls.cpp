// The call log and planned faults. Off by default: while nothing is planned
// and recording is off, enter() reads one atomic flag and returns.
#include "qd/calls.h"

#include <atomic>
#include <map>
#include <mutex>

namespace qd::calls {

namespace {

// nth counts from 1, because enter() raises the count before comparing it.
struct Plan {
    int nth;
    std::uint32_t status;
};

struct State {
    std::mutex lock;
    bool recording = false;
    std::multimap<std::string, Plan> plans;
    std::map<std::string, int, std::less<>> counts;
    std::vector<std::string> log;
};

// Mirrors "recording or something planned" so that enter() can test it without the lock.
// updateActive() must run after each change to either one, with the lock still held.
std::atomic<bool> gActive{false};

State &state()
{
    static State *s = new State();  // outlives every static destructor that might still call in
    return *s;
}

void updateActive(State &s) { gActive.store(s.recording || !s.plans.empty(), std::memory_order_release); }

}  // namespace

std::optional<std::uint32_t> enter(const char *op)
{
    // A call made while inactive is not counted. After planFault("X", 2, s) on a fresh state, the
    // first X passes, the second returns s and the third passes again.
    if (!gActive.load(std::memory_order_acquire) || !op)
        return std::nullopt;
    State &s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    std::string_view name(op);
    auto it = s.counts.find(name);
    if (it == s.counts.end())
        it = s.counts.emplace(std::string(name), 0).first;
    const int n = ++it->second;
    if (s.recording)
        s.log.emplace_back(name);
    auto range = s.plans.equal_range(it->first);
    // Equal keys keep insertion order, so of two plans for the same call the earlier one wins. A
    // plan that has fired stays in the map and keeps the log active until reset().
    for (auto p = range.first; p != range.second; ++p)
        if (p->second.nth == n)
            return p->second.status;
    return std::nullopt;
}

void planFault(const std::string &op, int nth, std::uint32_t status)
{
    State &s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.plans.emplace(op, Plan{nth, status});
    updateActive(s);
}

void reset()
{
    State &s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.plans.clear();
    s.counts.clear();
    s.log.clear();
    // reset() leaves recording as it was, so gActive can stay true here.
    updateActive(s);
}

std::vector<std::string> log()
{
    State &s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.log;
}

void setRecording(bool on)
{
    State &s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.recording = on;
    updateActive(s);
}

}  // namespace qd::calls

// Whose number is dialled: the desktop's address books asked in a thread of
// its own, beside the dial, so the phone is reached as soon as without them;
// the name is taken when the lookup ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qd::host {

class NameLookup {
public:
    // Starts looking for the one contact whose number, read with the user's
    // country (an ISO code; empty: none known), is number, for at most budget.
    // ended, when given, is called with the name (empty: none) on the
    // lookup's own thread as soon as it ends, before result() has it.
    NameLookup(std::string number, std::string country, std::chrono::milliseconds budget,
               std::function<void(const std::string &)> ended = {});
    // Waits for the lookup's end (its budget bounds it).
    ~NameLookup();
    NameLookup(const NameLookup &) = delete;
    NameLookup &operator=(const NameLookup &) = delete;

    // Once it has ended: the name (empty when no one contact has the number).
    std::optional<std::string> result() const;
    // The name, waiting until until at the most; nothing when it has not ended by then.
    std::optional<std::string> wait(std::chrono::steady_clock::time_point until) const;
    std::chrono::steady_clock::time_point deadline() const { return deadline_; }

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
    std::chrono::steady_clock::time_point deadline_;
};

// How long a dial looks for the name of its number: 300 ms, or
// QUILLDIAL_LOOKUP_TIMEOUT_MS (1 to 60000).
std::chrono::milliseconds lookupBudget();

}  // namespace qd::host

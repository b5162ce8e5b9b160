/*
 * Looks up a number's contact name on a second thread and passes it to the dialling thread through
 * one shared block. The constructor starts the thread, which asks the address books, calls the
 * callback, then stores the name and sets done under the lock. result() and wait() read both under
 * that lock, and the destructor joins.
 */
#include "dial/name_lookup.h"

#include "contacts/address_book.h"

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <pthread.h>

namespace qd::host {

struct NameLookup::Shared {
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
    std::string name;
    std::thread thread;
};

std::chrono::milliseconds lookupBudget()
{
    const char *ms = std::getenv("QUILLDIAL_LOOKUP_TIMEOUT_MS");
    // Text that is no number gives 0, so it falls back to 300, as do 0, negatives and 60001; 250
    // is taken as it is.
    long n = ms ? std::strtol(ms, nullptr, 10) : 0;
    return std::chrono::milliseconds(n > 0 && n <= 60000 ? n : 300);
}

NameLookup::NameLookup(std::string number, std::string country, std::chrono::milliseconds budget,
                       std::function<void(const std::string &)> ended)
    : shared_(std::make_shared<Shared>()), deadline_(std::chrono::steady_clock::now() + budget)
{
    // The signals that stop the dial stay with the thread that dials.
    sigset_t stop, saved;
    sigemptyset(&stop);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
        sigaddset(&stop, s);
    // A new thread inherits its creator's mask, so the signals are blocked before it starts and
    // the caller's mask is put back after.
    pthread_sigmask(SIG_BLOCK, &stop, &saved);
    shared_->thread = std::thread(
        [shared = shared_, number = std::move(number), country = std::move(country), budget, ended = std::move(ended)] {
            const std::string name = contactNameForNumber(number, country, budget).value_or("");
            // Called without the lock held, so the callback may itself call result(), which still
            // gives nothing.
            if (ended) ended(name);
            std::lock_guard g(shared->lock);
            shared->name = name;
            shared->done = true;
            shared->ended.notify_all();
        });
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

NameLookup::~NameLookup()
{
    if (shared_->thread.joinable()) shared_->thread.join();
}

std::optional<std::string> NameLookup::result() const
{
    std::lock_guard g(shared_->lock);
    if (!shared_->done) return std::nullopt;
    return shared_->name;
}

std::optional<std::string> NameLookup::wait(std::chrono::steady_clock::time_point until) const
{
    std::unique_lock g(shared_->lock);
    if (!shared_->ended.wait_until(g, until, [&] { return shared_->done; })) return std::nullopt;
    return shared_->name;
}

}  // namespace qd::host

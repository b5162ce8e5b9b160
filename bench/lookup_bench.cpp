// The contact behind a number, on a real address book of 10,000 and of
// 100,000 contacts that the benchmark fills on a private session bus:
// - lookup/name: contactNameForNumber (the module loaded once, then for each
//   lookup: the registry, every enabled book connected, the candidates'
//   query, each candidate read with the user's country) on a typed national
//   number, against libebook alone doing the same (the registry, the books
//   connected, the same query, the names of what it finds) in the same
//   rounds; beside them, on a book already connected, the candidates' query
//   alone and the book's own national-number matching (the query the lookup
//   used before);
// - lookup/first-request: a whole `quilldial --simulate --trace dial` of the
//   same number, from its start to its first USB request (its first
//   transcript line on standard error), with the address book and with no
//   session bus at all, alternately; with the book, also until the line that
//   names the contact.
#include "bench.h"
#include "private_desktop.h"

#include "contacts/address_book.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <libebook/libebook.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace qdbench {
namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// The contact the lookups ask for, in the middle of the book, and its work
// number as a user in Germany types it.
struct Wanted {
    std::string number, name;
};
Wanted wanted(int n)
{
    const int i = n / 2;
    char name[32];
    std::snprintf(name, sizeof name, "Person %06d", i);
    return {"030 " + std::to_string(1000000 + i), name};
}

std::string sexpOf(EBookQuery *q)
{
    gchar *s = e_book_query_to_string(q);
    std::string out = s;
    g_free(s);
    e_book_query_unref(q);
    return out;
}

// The names a query finds in every enabled book, with libebook alone: a
// registry, each book connected, the query.
std::vector<std::string> namesFound(const std::string &sexp)
{
    std::vector<std::string> names;
    ESourceRegistry *registry = e_source_registry_new_sync(nullptr, nullptr);
    if (!registry) return names;
    GList *sources = e_source_registry_list_enabled(registry, E_SOURCE_EXTENSION_ADDRESS_BOOK);
    for (GList *l = sources; l; l = l->next) {
        EClient *client = e_book_client_connect_sync(E_SOURCE(l->data), guint32(-1), nullptr, nullptr);
        if (!client) continue;
        GSList *contacts = nullptr;
        if (e_book_client_get_contacts_sync(E_BOOK_CLIENT(client), sexp.c_str(), &contacts, nullptr, nullptr))
            for (GSList *c = contacts; c; c = c->next)
                names.push_back(
                    static_cast<const char *>(e_contact_get_const(E_CONTACT(c->data), E_CONTACT_FULL_NAME)));
        g_slist_free_full(contacts, g_object_unref);
        g_object_unref(client);
    }
    g_list_free_full(sources, g_object_unref);
    g_object_unref(registry);
    return names;
}

void lookupName(benchmark::State &state)
{
    const int n = int(state.range(0));
    std::string error;
    if (!addressBookOf(n, &error)) {
        state.SkipWithError(("no private address book: " + error).c_str());
        return;
    }
    qd::host::useAddressBookModule(QD_BENCH_ADDRESSBOOK);
    const Wanted w = wanted(n);
    // The same candidates' query as the module's: the last seven digits of
    // the national number, anything but digits between them.
    std::string digits = w.number.substr(w.number.size() - 7), pattern;
    for (char c : digits)
        pattern += (pattern.empty() ? "" : "[^0-9]*") + std::string(1, c);
    const std::string candidates =
        sexpOf(e_book_query_field_test(E_CONTACT_TEL, E_BOOK_QUERY_REGEX_NORMAL, pattern.c_str()));
    const std::string national =
        sexpOf(e_book_query_field_test(E_CONTACT_TEL, E_BOOK_QUERY_EQUALS_NATIONAL_PHONE_NUMBER,
                                       ("+49" + w.number.substr(1)).c_str()));
    auto ours = [&] { return qd::host::contactNameForNumber(w.number, "DE", std::chrono::seconds(30)); };
    // Untimed: the module loaded, the services started and warm.
    if (ours() != w.name || namesFound(candidates) != std::vector<std::string>{w.name}) {
        state.SkipWithError("the lookup did not find the contact");
        return;
    }
    ESourceRegistry *registry = e_source_registry_new_sync(nullptr, nullptr);
    ESource *source = registry ? e_source_registry_ref_builtin_address_book(registry) : nullptr;
    EClient *client = source ? e_book_client_connect_sync(source, guint32(-1), nullptr, nullptr) : nullptr;
    double oursMs = 0, anchorMs = 0, ownQueryMs = 0, queryMs = 0;
    int rounds = 0;
    for (auto _ : state) {
        for (int k = 0; k < 2; ++k) {
            Clock::time_point t = Clock::now();
            if ((k == 0) == (rounds % 2 == 0)) {
                std::optional<std::string> name = ours();
                oursMs += msSince(t);
                if (name != w.name) state.SkipWithError("the lookup did not find the contact");
            } else {
                std::vector<std::string> names = namesFound(candidates);
                anchorMs += msSince(t);
                if (names.size() != 1) state.SkipWithError("libebook did not find the contact");
            }
        }
        if (client) {
            for (auto [sexp, ms] : {std::pair{&national, &ownQueryMs}, std::pair{&candidates, &queryMs}}) {
                GSList *contacts = nullptr;
                Clock::time_point t = Clock::now();
                e_book_client_get_contacts_sync(E_BOOK_CLIENT(client), sexp->c_str(), &contacts, nullptr, nullptr);
                *ms += msSince(t);
                g_slist_free_full(contacts, g_object_unref);
            }
        }
        ++rounds;
    }
    if (client) g_object_unref(client);
    if (source) g_object_unref(source);
    if (registry) g_object_unref(registry);
    state.counters["quilldial_ms"] = oursMs / rounds;
    state.counters["libebook_ms"] = anchorMs / rounds;
    state.counters["ratio"] = oursMs / anchorMs;
    state.counters["national_query_ms"] = ownQueryMs / rounds;
    state.counters["candidates_query_ms"] = queryMs / rounds;
    state.counters["contacts"] = n;
}

// A dial as a process, in milliseconds from its start: to its first line on
// standard error that is not its own ("quilldial: ..."), the transcript's
// first entry, the first USB request's; and to its line naming the contact
// (negative: none within 5 s, or before its end). The program is killed
// once both are known.
struct DialTimes {
    double firstRequest = -1, named = -1;
};
DialTimes timeDial(const std::vector<std::string> &args, const std::vector<std::string> &env, bool waitForName)
{
    DialTimes times;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return times;
    std::vector<char *> argv = cArgs(args), envp = cArgs(env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    pid_t pid;
    Clock::time_point start = Clock::now();
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        return times;
    }
    std::string line;
    char c;
    while (times.firstRequest < 0 || (waitForName && times.named < 0)) {
        pollfd p{out[0], POLLIN, 0};
        if (msSince(start) > 5000 || poll(&p, 1, 5000) != 1 || read(out[0], &c, 1) != 1) break;
        if (c != '\n') {
            line += c;
            continue;
        }
        if (line.rfind("quilldial: ", 0) != 0) {
            if (times.firstRequest < 0) times.firstRequest = msSince(start);
        } else if (line.rfind("quilldial: contact ", 0) == 0) {
            times.named = msSince(start);
        }
        line.clear();
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(out[0]);
    return times;
}

void firstRequest(benchmark::State &state)
{
    const int n = int(state.range(0));
    std::string error;
    qdtest::PrivateDesktop *desktop = addressBookOf(n, &error);
    if (!desktop) {
        state.SkipWithError(("no private address book: " + error).c_str());
        return;
    }
    // This process's environment is the desktop's; without a book: no
    // session bus at all, and a runtime folder without one.
    std::vector<std::string> withBook, withoutBook;
    const fs::path noBus = desktop->dir() / "run-without-bus";
    fs::create_directories(noBus);
    fs::permissions(noBus, fs::perms::owner_all, fs::perm_options::replace);
    // A user in Germany (the desktop's services run in C.UTF-8).
    for (char **e = environ; *e; ++e) {
        std::string v = *e;
        if (v.rfind("LC_ALL=", 0) == 0) v = "LC_ALL=de_DE.UTF-8";
        withBook.push_back(v);
        if (v.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0) continue;
        if (v.rfind("XDG_RUNTIME_DIR=", 0) == 0) v = "XDG_RUNTIME_DIR=" + noBus.string();
        withoutBook.push_back(v);
    }
    const std::vector<std::string> args = {QD_BENCH_HOST, "--simulate", "--trace", "dial", wanted(n).number};
    double bookMs = 0, noneMs = 0, nameMs = 0;
    int rounds = 0, named = 0;
    timeDial(args, withBook, true);  // untimed: the services warm
    for (auto _ : state) {
        for (int k = 0; k < 2; ++k) {
            bool book = (k == 0) == (rounds % 2 == 0);
            DialTimes t = timeDial(args, book ? withBook : withoutBook, book);
            if (t.firstRequest < 0) {
                state.SkipWithError("the program made no USB request");
                return;
            }
            (book ? bookMs : noneMs) += t.firstRequest;
            if (book && t.named >= 0) {
                ++named;
                nameMs += t.named;
            }
        }
        ++rounds;
    }
    state.counters["with_book_ms"] = bookMs / rounds;
    state.counters["without_book_ms"] = noneMs / rounds;
    state.counters["later_ms"] = (bookMs - noneMs) / rounds;
    // The dials with the book that named the contact, and when, from their start.
    state.counters["named"] = named;
    state.counters["name_shown_ms"] = named ? nameMs / named : -1;
    state.counters["contacts"] = n;
}

}  // namespace

void registerLookupBenchmarks()
{
    for (int n : {10000, 100000}) {
        benchmark::RegisterBenchmark("lookup/name", lookupName)
            ->Arg(n)
            ->Iterations(10)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("lookup/first-request", firstRequest)
            ->Arg(n)
            ->Iterations(10)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
}

}  // namespace qdbench

// Contacts at scale, each beside its anchor in the same rounds:
// - `quilldial contacts FILE` on 100,000 generated contacts (two numbers
//   each), a whole process, against the same file streamed card by card
//   through libebook-contacts' own parser by a program that asks each
//   contact for its name and numbers (ebook_parse), also a whole process;
//   wall time and peak memory (maximum resident set) of each;
// - `quilldial contacts` on a real address book of 10,000 contacts that the
//   benchmark fills on a private session bus of its own, against the address
//   book's own export tool (addressbook-export) on the same book;
// - one contact of 1,000,000 numbers in a file: dialling its first number
//   and listing it, wall time and peak memory beside the file's size;
// - the time from the start of a whole `quilldial --simulate dial` to its
//   first USB request, on the desktop with that address book and on one
//   without a session bus, alternately: the pause recorder notes the time of
//   the dial's first pause, which follows the first request at once.
#include "bench.h"
#include "launcher.h"
#include "private_desktop.h"

#include "atdial/timing.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <libebook/libebook.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace qdbench {
namespace {

struct Child {
    double seconds = -1;
    double maxRssKiB = -1;
    int status = -1;
};

// A child's peak memory (ru_maxrss) counts that of the process it was
// started from, until its exec: so the children are started by a launcher of
// their own (bench_launcher, a small program), not by this process.
struct Launcher {
    int to = -1, from = -1;
};
Launcher gLauncher;

__attribute__((constructor)) void startLauncher()
{
    int request[2], answer[2];
    if (pipe(request) != 0 || pipe(answer) != 0) return;
    pid_t pid = fork();
    if (pid == 0) {
        close(request[1]);
        close(answer[0]);
        execl(QD_BENCH_LAUNCHER, QD_BENCH_LAUNCHER, std::to_string(request[0]).c_str(),
              std::to_string(answer[1]).c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(request[0]);
    close(answer[1]);
    if (pid < 0) return;
    fcntl(request[1], F_SETFD, FD_CLOEXEC);
    fcntl(answer[0], F_SETFD, FD_CLOEXEC);
    gLauncher.to = request[1];
    gLauncher.from = answer[0];
}

// Runs a program to its end: wall time and peak memory.
Child runChild(const std::vector<std::string> &args)
{
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e)
        env.emplace_back(*e);
    qdbench::Launched l;
    if (gLauncher.to < 0 || !qdbench::sendStrings(gLauncher.to, args) || !qdbench::sendStrings(gLauncher.to, env) ||
        !qdbench::readAll(gLauncher.from, &l, sizeof l))
        return Child{};
    return Child{l.seconds, l.maxRssKiB, l.status};
}

// Rounds of the two programs side by side, each first in turn: their total
// wall times and largest peak memory; false when one did not run cleanly.
bool paired(benchmark::State &state, const std::vector<std::string> &oursArgs,
            const std::vector<std::string> &anchorArgs, Child *ours, Child *anchor, int *rounds)
{
    *ours = Child{0, 0, 0};
    *anchor = Child{0, 0, 0};
    *rounds = 0;
    for (auto _ : state) {
        for (int k = 0; k < 2; ++k) {
            bool oursNow = (k == 0) == (*rounds % 2 == 0);
            Child c = runChild(oursNow ? oursArgs : anchorArgs);
            if (c.status != 0) {
                state.SkipWithError("a program did not run cleanly");
                return false;
            }
            Child &sum = oursNow ? *ours : *anchor;
            sum.seconds += c.seconds;
            sum.maxRssKiB = std::max(sum.maxRssKiB, c.maxRssKiB);
        }
        ++*rounds;
    }
    return true;
}

}  // namespace

std::string contactCard(int i)
{
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:urn:uuid:%08d-0000-4000-8000-000000000000\r\n"
                  "FN:Person %06d\r\nN:%06d;Person;;;\r\nTEL;TYPE=work,voice:+49 30 %d\r\n"
                  "TEL;TYPE=cell:+49 170 %d\r\nEMAIL;TYPE=INTERNET:person%d@example.com\r\nEND:VCARD\r\n",
                  i, i, i, 1000000 + i, 2000000 + i, i);
    return buf;
}

namespace {

std::string card(int i) { return contactCard(i); }

// The generated file of n contacts, made once per run.
fs::path contactsFile(int n)
{
    static fs::path dir;
    if (dir.empty()) {
        char tmpl[] = "/tmp/qd-bench-contacts-XXXXXX";
        dir = mkdtemp(tmpl);
        std::atexit([] { fs::remove_all(dir); });
    }
    fs::path file = dir / ("contacts-" + std::to_string(n) + ".vcf");
    if (!fs::exists(file)) {
        std::ofstream out(file, std::ios::binary);
        for (int i = 0; i < n; ++i)
            out << card(i);
    }
    return file;
}

void report(benchmark::State &state, const char *ours, const Child &q, const char *theirs, const Child &a,
            double rounds)
{
    state.counters[std::string(ours) + "_s"] = q.seconds / rounds;
    state.counters[std::string(theirs) + "_s"] = a.seconds / rounds;
    state.counters["ratio"] = q.seconds / a.seconds;
    state.counters[std::string(ours) + "_peak_KiB"] = q.maxRssKiB;
    state.counters[std::string(theirs) + "_peak_KiB"] = a.maxRssKiB;
}

void contactsFromFile(benchmark::State &state)
{
    const fs::path file = contactsFile(int(state.range(0)));
    Child ours, anchor;
    int rounds;
    if (!paired(state, {QD_BENCH_HOST, "contacts", file.string()}, {QD_BENCH_EBOOK_PARSE, file.string()}, &ours,
                &anchor, &rounds))
        return;
    report(state, "quilldial", ours, "libebook", anchor, double(rounds));
    state.counters["file_KiB"] = double(fs::file_size(file)) / 1024;
}

// One contact of n numbers in a file of its own, made once per run.
fs::path hugeContactFile(int n)
{
    fs::path file = contactsFile(0).parent_path() / ("one-contact-" + std::to_string(n) + ".vcf");
    if (!fs::exists(file)) {
        std::ofstream out(file, std::ios::binary);
        out << "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Huge\r\n";
        for (int i = 0; i < n; ++i)
            out << "TEL;TYPE=cell:+49 30 " << 1000000 + i << "\r\n";
        out << "END:VCARD\r\n";
    }
    return file;
}

// One contact of n numbers: dialling its first (a dry run) and listing it,
// whole processes; wall time and peak memory of each, beside the file's size.
void oneHugeContact(benchmark::State &state)
{
    const fs::path file = hugeContactFile(int(state.range(0)));
    Child dial{0, 0, 0}, list{0, 0, 0};
    int rounds = 0;
    for (auto _ : state) {
        Child d = runChild({QD_BENCH_HOST, "--dry-run", "dial", "--contacts", file.string(), "Huge"});
        Child l = runChild({QD_BENCH_HOST, "contacts", file.string()});
        if (d.status != 0 || l.status != 0) {
            state.SkipWithError("a program did not run cleanly");
            return;
        }
        dial.seconds += d.seconds;
        list.seconds += l.seconds;
        dial.maxRssKiB = std::max(dial.maxRssKiB, d.maxRssKiB);
        list.maxRssKiB = std::max(list.maxRssKiB, l.maxRssKiB);
        ++rounds;
    }
    state.counters["dial_s"] = dial.seconds / rounds;
    state.counters["dial_peak_KiB"] = dial.maxRssKiB;
    state.counters["list_s"] = list.seconds / rounds;
    state.counters["list_peak_KiB"] = list.maxRssKiB;
    state.counters["file_KiB"] = double(fs::file_size(file)) / 1024;
}

}  // namespace

qdtest::PrivateDesktop *addressBookOf(int n, std::string *error)
{
    static std::unique_ptr<qdtest::PrivateDesktop> desktop;
    static int filled = -1;
    if (filled == n) return desktop.get();
    if (!desktop) {
        desktop = std::make_unique<qdtest::PrivateDesktop>();
        // The programs it runs and the registration benchmarks after it in de_DE,
        // set now, before GLib's threads read the environment.
        desktop->enter({{"LC_ALL", "de_DE.UTF-8"}});  // error() says so when it cannot
        // GLib ends a process whose session bus goes away: at exit this one's does.
        std::atexit([] {
            std::signal(SIGTERM, SIG_IGN);
            desktop.reset();
        });
    }
    if (!desktop->error().empty()) {
        *error = desktop->error();
        return nullptr;
    }
    GError *e = nullptr;
    ESourceRegistry *registry = e_source_registry_new_sync(nullptr, &e);
    if (!registry) {
        *error = e->message;
        return nullptr;
    }
    ESource *source = e_source_registry_ref_builtin_address_book(registry);
    EClient *client = e_book_client_connect_sync(source, guint32(-1), nullptr, &e);
    g_object_unref(source);
    if (!client) {
        *error = e->message;
        g_object_unref(registry);
        return nullptr;
    }
    // The contacts the book lacks are added, those beyond n removed (by their UIDs).
    for (int start = std::max(filled, 0); start < n; start += 1000) {
        GSList *batch = nullptr;
        for (int i = start; i < std::min(n, start + 1000); ++i)
            batch = g_slist_prepend(batch, e_contact_new_from_vcard(card(i).c_str()));
        gboolean ok = e_book_client_add_contacts_sync(E_BOOK_CLIENT(client), batch, 0, nullptr, nullptr, &e);
        g_slist_free_full(batch, g_object_unref);
        if (!ok) {
            *error = e->message;
            break;
        }
    }
    for (int start = n; start < filled && error->empty(); start += 1000) {
        GSList *uids = nullptr;
        for (int i = start; i < std::min(filled, start + 1000); ++i)
            uids = g_slist_prepend(uids, g_strdup_printf("urn:uuid:%08d-0000-4000-8000-000000000000", i));
        gboolean ok = e_book_client_remove_contacts_sync(E_BOOK_CLIENT(client), uids, 0, nullptr, &e);
        g_slist_free_full(uids, g_free);
        if (!ok) *error = e->message;
    }
    g_object_unref(client);
    g_object_unref(registry);
    if (!error->empty()) return nullptr;
    filled = n;
    return desktop.get();
}

namespace {

void contactsFromAddressBook(benchmark::State &state)
{
    std::string error;
    if (!addressBookOf(int(state.range(0)), &error)) {
        state.SkipWithError(("no private address book: " + error).c_str());
        return;
    }
    Child ours, anchor;
    int rounds;
    if (!paired(state, {QD_BENCH_HOST, "contacts"}, {"/usr/libexec/evolution-data-server/addressbook-export"}, &ours,
                &anchor, &rounds))
        return;
    report(state, "quilldial", ours, "export", anchor, double(rounds));
    state.counters["contacts"] = double(state.range(0));
}

#if defined(QD_BENCH_PAUSES)
// The milliseconds from a dial's start to its first pause, the first USB
// request's exchange, timed by the pause recorder; -1 with *error.
double msToFirstRequest(const std::vector<std::string> &dial, std::vector<std::string> env, const fs::path &times,
                        std::string *error)
{
    fs::remove(times);
    env.push_back(std::string("LD_PRELOAD=") + QD_BENCH_PAUSES);
    env.push_back("QDTEST_PAUSE_TIMES_FILE=" + times.string());
    int status = -1;
    long long started = 0;
    if (runTimed(dial, env, &status, &started) < 0 || status != 0) {
        *error = "the dial did not run cleanly, exit status " + std::to_string(status);
        return -1;
    }
    std::ifstream in(times);
    long long at = 0, firstAt = 0;
    unsigned long us = 0, firstUs = 0, count = 0;
    while (in >> at >> us) {
        if (count++ == 0) firstAt = at, firstUs = us;
    }
    // The first pause is the one after the first command's request; a whole
    // dial has eight exchanges of three pauses and the one before the dial command.
    if (count != 25 || firstUs != kAfterCommandPause) {
        *error = "the dial asked for " + std::to_string(count) + " pauses, the first of " + std::to_string(firstUs) +
                 " us: not a whole dial";
        return -1;
    }
    return double(firstAt - started) / 1e6;
}

// A dial of a number of the book's (contact n / 2) with the address book of
// n contacts, against the same dial on a desktop without a session bus (in a
// HOME and a runtime folder of its own), alternately, each first in turn.
void firstRequest(benchmark::State &state)
{
    const int n = int(state.range(0));
    std::string error;
    qdtest::PrivateDesktop *desktop = addressBookOf(n, &error);
    if (!desktop) {
        state.SkipWithError(("no private address book: " + error).c_str());
        return;
    }
    const fs::path dir = contactsFile(0).parent_path() / "first-request";
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "run");
    fs::permissions(dir / "run", fs::perms::owner_all, fs::perm_options::replace);
    std::vector<std::string> withBook{"PATH=/usr/bin:/bin", "LC_ALL=de_DE.UTF-8"};
    for (const auto &[k, v] : desktop->env())
        if (k != "LC_ALL" && k != "LANGUAGE") withBook.push_back(k + "=" + v);
    const std::vector<std::string> noBus{"PATH=/usr/bin:/bin", "LC_ALL=de_DE.UTF-8", "HOME=" + (dir / "home").string(),
                                         "XDG_RUNTIME_DIR=" + (dir / "run").string()};
    const std::vector<std::string> dial{QD_BENCH_HOST, "--simulate", "dial",
                                        "+49 30 " + std::to_string(1000000 + n / 2)};
    const fs::path times = dir / "pause-times";

    // Each once outside the rounds: the per-user settings copies, the book opened.
    if (msToFirstRequest(dial, withBook, times, &error) < 0 || msToFirstRequest(dial, noBus, times, &error) < 0) {
        state.SkipWithError(error.c_str());
        return;
    }
    double with = 0, without = 0;
    int rounds = 0;
    for (auto _ : state) {
        for (int k = 0; k < 2; ++k) {
            const bool bookNow = (k == 0) == (rounds % 2 == 0);
            double ms = msToFirstRequest(dial, bookNow ? withBook : noBus, times, &error);
            if (ms < 0) {
                state.SkipWithError(error.c_str());
                return;
            }
            (bookNow ? with : without) += ms;
        }
        ++rounds;
    }
    state.counters["with_book_ms"] = with / rounds;
    state.counters["without_book_ms"] = without / rounds;
    state.counters["later_ms"] = (with - without) / rounds;
    state.counters["contacts"] = double(n);
}
#endif

}  // namespace

void registerContactBenchmarks()
{
    benchmark::RegisterBenchmark("contacts/file/paired", contactsFromFile)
        ->Arg(100000)
        ->Iterations(3)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("contacts/file/one-contact", oneHugeContact)
        ->Arg(1000000)
        ->Iterations(3)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("contacts/addressbook/paired", contactsFromAddressBook)
        ->Arg(10000)
        ->Iterations(3)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
#if defined(QD_BENCH_PAUSES)
    benchmark::RegisterBenchmark("process/first-request", firstRequest)
        ->Arg(10000)
        ->Iterations(10)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
#endif
}

}  // namespace qdbench

// Contacts at scale, each beside its anchor in the same rounds:
// - `quilldial contacts FILE` on 100,000 generated contacts (two numbers
//   each), a whole process, against the same file read with libebook-
//   contacts' own parser by a program that asks each contact for its name
//   and numbers (ebook_parse), also a whole process; wall time and peak
//   memory (maximum resident set) of each;
// - `quilldial contacts` on a real address book of 10,000 contacts that the
//   benchmark fills on a private session bus of its own, against the address
//   book's own export tool (addressbook-export) on the same book.
#include "bench.h"
#include "private_desktop.h"

#include <benchmark/benchmark.h>
#include <libebook/libebook.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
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

// Runs a program to its end: wall time and peak memory.
Child runChild(const std::vector<std::string> &args)
{
    Child c;
    struct rusage usage;
    auto start = std::chrono::steady_clock::now();
    if (!runToEnd(args, &c.status, &usage)) return c;
    c.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    c.maxRssKiB = double(usage.ru_maxrss);
    return c;
}

// Rounds of the two programs side by side, each first in turn: their total
// wall times and largest peak memory; false when one did not run cleanly.
bool paired(benchmark::State &state, const std::vector<std::string> &oursArgs,
            const std::vector<std::string> &anchorArgs, Child *ours, Child *anchor, int *rounds)
{
    setenv("LC_ALL", "de_DE.UTF-8", 1);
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

std::string card(int i)
{
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:urn:uuid:%08d-0000-4000-8000-000000000000\r\n"
                  "FN:Person %06d\r\nN:%06d;Person;;;\r\nTEL;TYPE=work,voice:+49 30 %d\r\n"
                  "TEL;TYPE=cell:+49 170 %d\r\nEMAIL;TYPE=INTERNET:person%d@example.com\r\nEND:VCARD\r\n",
                  i, i, i, 1000000 + i, 2000000 + i, i);
    return buf;
}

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

// A private desktop with one address book of n contacts, for the whole run.
qdtest::PrivateDesktop *bookOf(int n, std::string *error)
{
    static std::unique_ptr<qdtest::PrivateDesktop> desktop;
    static int filled = -1;
    if (filled == n) return desktop.get();
    if (!desktop) {
        desktop = std::make_unique<qdtest::PrivateDesktop>();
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
    for (int start = 0; start < n; start += 1000) {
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
    g_object_unref(client);
    g_object_unref(registry);
    if (!error->empty()) return nullptr;
    filled = n;
    return desktop.get();
}

void contactsFromAddressBook(benchmark::State &state)
{
    std::string error;
    if (!bookOf(int(state.range(0)), &error)) {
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

}  // namespace

void registerContactBenchmarks()
{
    benchmark::RegisterBenchmark("contacts/file/paired", contactsFromFile)
        ->Arg(100000)
        ->Iterations(3)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("contacts/addressbook/paired", contactsFromAddressBook)
        ->Arg(10000)
        ->Iterations(3)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
}

}  // namespace qdbench

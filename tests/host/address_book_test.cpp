// The host program against a real desktop address book: Evolution Data
// Server on a session bus of the test's own (no desktop, no network), filled
// through libebook as a contacts application fills it. The program runs on
// the simulated phone with the pause recorder preloaded.
#include "private_desktop.h"
#include "run_program.h"

#include "contacts/address_book.h"

#include <gtest/gtest.h>
#include <libebook/libebook.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

using qdtest::hasLine;
using qdtest::lastLine;
using qdtest::Result;

// Turns a GLib error into text and frees it, so it is called at most once for an error. Without an
// error it gives an empty string. The assertions stream its result, and gtest evaluates streamed
// operands only when an assertion fails, so on success nothing is read or freed.
std::string take(GError *e)
{
    std::string text = e ? e->message : "";
    if (e) g_error_free(e);
    return text;
}

// What the program sent the phone as its dial command.
std::string dialCommand(const std::string &err)
{
    // Each matching line replaces the one before, so with several dial commands in the trace the
    // last one counts.
    std::string found;
    for (const std::string &l : qdtest::lines(err))
        if (l.rfind("control-out 42 12 ", 0) == 0 && l.find("\"AT1D") != std::string::npos) found = l;
    // The trace writes a command in quotes with its newline escaped. The five characters of "AT1D
    // with its opening quote are skipped and the text ends before the backslash, so
    // "AT1D0301234\n" gives 0301234. Without a dial command the result is empty, and the substring
    // is not computed.
    size_t at = found.find("\"AT1D");
    return at == std::string::npos ? "" : found.substr(at + 5, found.find("\\n\"", at) - at - 5);
}

// A dial that ended well, sent dialled to the phone and named contact from
// the desktop's address book (nullptr: named no contact).
void expectDialled(const Result &r, const char *contact, const std::string &dialled)
{
    EXPECT_EQ(r.status, 0) << r;
    if (contact) {
        EXPECT_TRUE(hasLine(r.err, std::string("quilldial: contact ") + contact + " (desktop address book)")) << r;
    } else {
        EXPECT_EQ(r.err.find("quilldial: contact "), std::string::npos) << r;
    }
    EXPECT_EQ(dialCommand(r.err), dialled) << r;
}

// The program's environment in a desktop: German settings, pauses recorded.
std::map<std::string, std::string> programEnv(const std::map<std::string, std::string> &desktop)
{
    std::map<std::string, std::string> env = desktop;
    env["PATH"] = "/usr/bin:/bin";
    env["LC_ALL"] = "de_DE.UTF-8";
    env["LANGUAGE"] = "C";  // the report in English, the plug-in's title in German
    env["LD_PRELOAD"] = QD_TEST_PAUSES;
    env["QDTEST_PAUSES_FILE"] = (fs::path(env["HOME"]) / "pauses").string();
    qdtest::passSanitizerOptions(env);
    return env;
}

class AddressBook : public testing::Test {
protected:
    // One desktop and one test a process (process_per_test_main.cpp): GLib
    // keeps one connection to the session bus for the life of the process,
    // its threads read the environment, and the registry is one object for
    // the process. The desktop is entered before GLib starts a thread and
    // ends with the process; the books go with its folders, never through
    // the registry, whose removal of a source crashes it now and then.
    static void SetUpTestSuite() { startDesktop(nullptr); }
    // servicesLocale: the locale the services run in, instead of the
    // desktop's C.UTF-8 (made for them alone: the machine may not have it).
    static void startDesktop(const char *servicesLocale)
    {
        desktop_ = std::make_unique<qdtest::PrivateDesktop>();
        ASSERT_EQ(desktop_->error(), "");
        ASSERT_TRUE(desktop_->enter()) << desktop_->error();
        GError *e = nullptr;
        // The process's own connection, kept: the process outlives the bus.
        GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
        ASSERT_NE(bus, nullptr) << take(e);
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        if (servicesLocale) {
            // A failure here would only skip the tests: each test's SetUp fails instead.
            const fs::path locales = desktop_->dir() / "locales";
            fs::create_directories(locales);
            std::string name = servicesLocale;
            Result made = qdtest::runProgram(
                qdtest::Run{"/usr/bin/localedef",
                            {"-i", name.substr(0, name.find('.')), "-f", "UTF-8", (locales / name).string()},
                            {{"PATH", "/usr/bin:/bin"}},
                            desktop_->dir()});
            if (!fs::exists(locales / name / "LC_COLLATE")) {
                suiteError_ = "localedef made no " + name + " (is the locales package installed?)\n" + made.err;
                return;
            }
            std::map<std::string, std::string> servicesEnv = {{"LOCPATH", locales.string()},
                                                              {"LC_ALL", name},
                                                              {"LANG", name}};
            GVariantBuilder vars;
            g_variant_builder_init(&vars, G_VARIANT_TYPE("a{ss}"));
            for (const auto &[k, v] : servicesEnv)
                g_variant_builder_add(&vars, "{ss}", k.c_str(), v.c_str());
            GVariant *reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                          "org.freedesktop.DBus", "UpdateActivationEnvironment",
                                                          g_variant_new("(a{ss})", &vars), nullptr,
                                                          G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &e);
            ASSERT_NE(reply, nullptr) << take(e);
            g_variant_unref(reply);
        }
        // Kept to the end: a registry finalized while it knows of books added
        // since it began leaves their proxies unfreed.
        registry_ = e_source_registry_new_sync(nullptr, &e);
        ASSERT_NE(registry_, nullptr) << take(e);
    }

    void SetUp() override
    {
        ASSERT_EQ(suiteError_, "");
        ASSERT_NE(registry_, nullptr);
        ASSERT_FALSE(used_) << "a second test in this process would see the first one's books";
        used_ = true;
        ESource *builtIn = e_source_registry_ref_builtin_address_book(registry_);
        personal_ = connect(builtIn);
        g_object_unref(builtIn);
        ASSERT_NE(personal_, nullptr);
        // Each test begins with an empty book.
        GSList *uids = nullptr;
        GError *e = nullptr;
        EBookQuery *all = e_book_query_any_field_contains("");
        gchar *sexp = e_book_query_to_string(all);
        e_book_query_unref(all);
        gboolean listed = e_book_client_get_contacts_uids_sync(personal_, sexp, &uids, nullptr, &e);
        g_free(sexp);
        ASSERT_TRUE(listed) << take(e);
        if (uids) {
            ASSERT_TRUE(e_book_client_remove_contacts_sync(personal_, uids, 0, nullptr, &e)) << take(e);
        }
        g_slist_free_full(uids, g_free);
    }

    void TearDown() override
    {
        // Nothing the program did changed a book. Each is read again through
        // a client of its own: the service now and then drops the object of
        // the client the test filled it with once the program's client of
        // the same book goes ("Object does not exist at path ...").
        for (auto &[client, before] : snapshots_) {
            EBookClient *again = connect(e_client_get_source(E_CLIENT(client)));
            if (!again) continue;
            EXPECT_EQ(snapshot(again), before);
            g_object_unref(again);
        }
        for (auto &[client, before] : snapshots_)
            g_object_unref(client);
        snapshots_.clear();
        for (ESource *s : created_)
            g_object_unref(s);
        created_.clear();
        if (personal_) g_object_unref(personal_);
        personal_ = nullptr;
    }

    // Opens a book and returns a reference that the caller owns. A failure is recorded with its
    // error text but does not end the test here. The caller gets null and has to check for it, as
    // SetUp() and fill() do.
    static EBookClient *connect(ESource *source)
    {
        GError *e = nullptr;
        EClient *client = e_book_client_connect_sync(source, guint32(-1), nullptr, &e);
        EXPECT_NE(client, nullptr) << take(e);
        return client ? E_BOOK_CLIENT(client) : nullptr;
    }

    // A local address book of its own, for this test only.
    EBookClient *newBook(const char *name, bool enabled)
    {
        // The book is described in a new source, committed to the registry, and then awaited
        // twice: first until this process's registry knows it, then until the service can open it.
        GError *e = nullptr;
        ESource *source = e_source_new(nullptr, nullptr, &e);
        EXPECT_NE(source, nullptr) << take(e);
        e_source_set_parent(source, "local-stub");
        e_source_set_display_name(source, name);
        // The backend's name sits in an extension of the source, which is created when first asked
        // for. It is set before the commit, as is the enabled flag, because the commit writes the
        // source as it then stands.
        auto *book = static_cast<ESourceBackend *>(e_source_get_extension(source, E_SOURCE_EXTENSION_ADDRESS_BOOK));
        e_source_backend_set_backend_name(book, "local");
        e_source_set_enabled(source, enabled);
        EXPECT_TRUE(e_source_registry_commit_source_sync(registry_, source, nullptr, &e)) << take(e);
        // The registry learns of it asynchronously: wait for it.
        ESource *known = nullptr;
        // Tries up to 500 times, 10 ms apart, so about five seconds. Each try first handles all
        // pending events of the default main context without blocking, so that notices from the
        // registry can be taken in.
        for (int i = 0; i < 500 && !known; ++i) {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            known = e_source_registry_ref_source(registry_, e_source_get_uid(source));
            if (!known) g_usleep(10000);
        }
        // The looked-up source is an object with its own reference, so the one built here can go
        // whether or not the wait succeeded.
        g_object_unref(source);
        EXPECT_NE(known, nullptr);
        if (!known) return nullptr;
        // From here created_ owns the reference. TearDown() removes the source and releases it,
        // even if connecting below fails.
        created_.push_back(known);
        // The address-book service learns of it a little later still.
        for (int i = 0; i < 250; ++i) {
            // Failures are expected in this loop, so no error is collected. There are 250 tries 20
            // ms apart, again about five seconds.
            EClient *client = e_book_client_connect_sync(known, guint32(-1), nullptr, nullptr);
            if (client) return E_BOOK_CLIENT(client);
            g_usleep(20000);
        }
        // The last attempt goes through connect(), which records its failure together with the
        // error text.
        return connect(known);
    }

    // Stores each vCard text as a contact. A card that the book refuses fails the test but does
    // not stop the remaining ones, and the local contact object is released either way.
    static void add(EBookClient *book, const std::vector<std::string> &cards)
    {
        for (const std::string &card : cards) {
            EContact *contact = e_contact_new_from_vcard(card.c_str());
            GError *e = nullptr;
            EXPECT_TRUE(e_book_client_add_contact_sync(book, contact, 0, nullptr, nullptr, &e)) << take(e);
            g_object_unref(contact);
        }
    }

    // Every contact of a book as the book keeps it.
    static std::vector<std::string> snapshot(EBookClient *book)
    {
        // The contacts are fetched with the same match-all query as in SetUp() and written out as
        // vCard text, so a change in any field of a contact shows up as a changed string.
        GSList *contacts = nullptr;
        GError *e = nullptr;
        EBookQuery *all = e_book_query_any_field_contains("");
        gchar *sexp = e_book_query_to_string(all);
        e_book_query_unref(all);
        EXPECT_TRUE(e_book_client_get_contacts_sync(book, sexp, &contacts, nullptr, &e)) << take(e);
        g_free(sexp);
        std::vector<std::string> out;
        for (GSList *l = contacts; l; l = l->next) {
            // A contact is also a vCard object, which is what makes this cast valid. The text
            // belongs to the caller and is freed after the copy.
            gchar *text = e_vcard_to_string(E_VCARD(l->data), EVC_FORMAT_VCARD_30);
            out.push_back(text);
            g_free(text);
        }
        g_slist_free_full(contacts, g_object_unref);
        // Sorting makes two snapshots comparable whatever order the service lists the contacts in.
        std::sort(out.begin(), out.end());
        return out;
    }

    // Erika and Jürgen in the built-in book, Hans in a second, Ghost in a
    // disabled third.
    void fill()
    {
        // The numbers cover both defaults. Erika's first number is a voice number and is her
        // default. Jürgen's first is a fax, so the preferred mobile number in second place is his.
        add(personal_, {"BEGIN:VCARD\nVERSION:3.0\nFN:Erika Mustermann\nN:Mustermann;Erika;;;\n"
                        "TEL;TYPE=WORK,VOICE:+49 30 1234\nTEL;TYPE=CELL:+49 170 1234567\nEND:VCARD",
                        "BEGIN:VCARD\nVERSION:3.0\nFN:Jürgen Weiß\nN:Weiß;Jürgen;;;\n"
                        "TEL;TYPE=WORK,FAX:+49 30 1111\nTEL;TYPE=CELL,PREF:+49 30 3333\nEND:VCARD"});
        EBookClient *work = newBook("Work", true);
        ASSERT_NE(work, nullptr);
        add(work, {"BEGIN:VCARD\nVERSION:3.0\nFN:Hans Meier\nTEL;TYPE=WORK:+49 89 555\nEND:VCARD"});
        // A disabled book can still be opened and filled through its source. The contact in it
        // lets the tests see that the program leaves such a book out.
        EBookClient *old = newBook("Old", false);
        ASSERT_NE(old, nullptr);
        add(old, {"BEGIN:VCARD\nVERSION:3.0\nFN:Ghost Erika\nTEL:+49 30 9999\nEND:VCARD"});
        // The snapshot list releases each client it holds, so the built-in book needs a second
        // reference beside the one in personal_. The snapshots are taken after all cards are in,
        // and before the program runs.
        g_object_ref(personal_);
        for (EBookClient *b : {personal_, work, old})
            snapshots_.emplace_back(b, snapshot(b));
    }

    // Runs the program on the suite's shared desktop. It works on its own copy of the environment,
    // so the longer lookup limit does not reach other runs.
    static Result run(const std::vector<std::string> &args)
    {
        std::map<std::string, std::string> env = programEnv(desktop_->env());
        // The lookup is bounded by 300 ms; a sanitized build on a busy machine needs more.
        env["QUILLDIAL_LOOKUP_TIMEOUT_MS"] = "5000";
        return qdtest::runProgram(qdtest::Run{QD_TEST_QUILLDIAL, args, env, desktop_->dir()});
    }

    static std::unique_ptr<qdtest::PrivateDesktop> desktop_;
    static bool used_;
    static ESourceRegistry *registry_;
    static std::string suiteError_;
    // One owned reference, taken in SetUp() and released in TearDown().
    EBookClient *personal_ = nullptr;
    // Owned references to the sources that newBook() committed.
    std::vector<ESource *> created_;
    // An owned client reference with the sorted contents that its book had at the end of fill().
    // It stays empty in a test that does not call fill(), and then nothing is compared.
    std::vector<std::pair<EBookClient *, std::vector<std::string>>> snapshots_;
};

std::unique_ptr<qdtest::PrivateDesktop> AddressBook::desktop_;
bool AddressBook::used_ = false;
ESourceRegistry *AddressBook::registry_ = nullptr;
std::string AddressBook::suiteError_;

// The whole output is compared, so Ghost Erika from the disabled book may not appear. Under German
// settings +49 becomes 0, which turns +49 30 1234 into 0301234. The star marks the default number:
// Jürgen's second, since his first is a fax.
TEST_F(AddressBook, ListsEveryEnabledBookWithWhatEachNumberDials)
{
    fill();
    Result r = run({"contacts"});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "address book \"Personal\"\n"
                     "Erika Mustermann\n"
                     " * 1  work      +49 30 1234      Mit Quilldial wählen: dials 0301234\n"
                     "   2  mobile    +49 170 1234567  Mit Quilldial wählen: dials 01701234567\n"
                     "Jürgen Weiß\n"
                     "   1  work fax  +49 30 1111  Mit Quilldial wählen: dials 0301111\n"
                     " * 2  mobile    +49 30 3333  Mit Quilldial wählen: dials 0303333\n"
                     "address book \"Work\"\n"
                     "Hans Meier\n"
                     " * 1  work      +49 89 555  Mit Quilldial wählen: dials 089555\n")
        << r;
    EXPECT_EQ(r.err, "") << r;
}

// Each choice is checked in three places: the contact line, the dial command in the trace and the
// closing line. "jurgen" without a position takes number 2, past the fax, while "JURGEN WEISS"
// with 1 dials the fax because it was asked for. That name also shows ß matched by SS.
TEST_F(AddressBook, ChoosesByWholeNamePartOfANameOrNameWithoutAccentsAndDials)
{
    fill();
    struct Case {
        std::vector<std::string> args;
        const char *contact;
        const char *dialled;
    };
    for (const Case &c : {
             Case{{"Erika Mustermann", "2"}, "Erika Mustermann, number 2", "01701234567"},
             Case{{"muster"}, "Erika Mustermann, number 1", "0301234"},
             Case{{"jurgen"}, "Jürgen Weiß, number 2", "0303333"},
             Case{{"JURGEN WEISS", "1"}, "Jürgen Weiß, number 1", "0301111"},
             Case{{"meier"}, "Hans Meier, number 1", "089555"},
         }) {
        std::vector<std::string> args = {"--simulate", "--trace", "dial", "--contacts"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Result r = run(args);
        SCOPED_TRACE(c.args.front());
        EXPECT_EQ(r.status, 0) << r;
        EXPECT_TRUE(hasLine(r.err, std::string("quilldial: contact ") + c.contact)) << r;
        EXPECT_EQ(dialCommand(r.err), c.dialled) << r;
        EXPECT_EQ(lastLine(r.err), std::string("quilldial: dialled ") + c.dialled) << r;
    }

    // A name of no contact (the disabled book's is not seen), and one of several.
    Result r = run({"--simulate", "dial", "--contacts", "ghost"});
    EXPECT_EQ(r.status, 2) << r;
    EXPECT_EQ(lastLine(r.err), "quilldial: no contact in the desktop address books matches \"ghost\"") << r;
    // "er" occurs in Erika Mustermann and in Hans Meier but not in Jürgen Weiß. Ghost Erika would
    // be a third match if the disabled book were read, so the count of 2 covers that as well.
    r = run({"--simulate", "dial", "--contacts", "er"});
    EXPECT_EQ(r.status, 2) << r;
    EXPECT_TRUE(hasLine(r.err, "quilldial: \"er\" is ambiguous: it matches 2 contacts:")) << r;
    EXPECT_TRUE(hasLine(r.err, "quilldial:   Erika Mustermann (Personal)")) << r;
    EXPECT_TRUE(hasLine(r.err, "quilldial:   Hans Meier (Work)")) << r;
}

TEST_F(AddressBook, ATypedNumberAndATelLinkNameTheirContact)
{
    fill();
    struct Case {
        std::vector<std::string> args;
        const char *contact;  // nullptr: no contact has it
        const char *dialled;
    };
    for (const Case &c : {
             Case{{"dial", "+49 30 1234"}, "Erika Mustermann", "0301234"},
             Case{{"tel:+49-89-555"}, "Hans Meier", "089555"},
             Case{{"dial", "tel:+49-170-1234567"}, "Erika Mustermann", "01701234567"},
             Case{{"dial", "+49 30 7777"}, nullptr, "0307777"},
         }) {
        std::vector<std::string> args = {"--simulate", "--trace"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Result r = run(args);
        SCOPED_TRACE(c.args.back());
        expectDialled(r, c.contact, c.dialled);
    }
}

TEST_F(AddressBook, TheNotificationOfATelLinkNamesItsContact)
{
    fill();
    // A notification service of the tests' own on the same bus, logging each call.
    const fs::path log = desktop_->dir() / "calls.log", ready = desktop_->dir() / "service.ready";
    std::vector<std::string> args = {QD_TEST_NOTIFY_SERVICE, log.string(), ready.string()};
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t service;
    ASSERT_EQ(posix_spawn(&service, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    for (int i = 0; i < 500 && !fs::exists(ready); ++i)
        g_usleep(10000);
    ASSERT_TRUE(fs::exists(ready));

    Result r = run({"--notify", "--simulate", "tel:+49-89-555"});
    kill(service, SIGTERM);
    waitpid(service, nullptr, 0);
    EXPECT_EQ(r.status, 0) << r;
    std::vector<std::string> summaries;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        size_t at = line.find("\"summary\":\"");
        if (at != std::string::npos) summaries.push_back(line.substr(at + 11, line.find('"', at + 11) - at - 11));
    }
    // The name comes beside the dial: the "Dialling" notification names the
    // number until then, and is replaced by one with the name.
    ASSERT_GE(summaries.size(), 2u) << r;
    EXPECT_LE(summaries.size(), 3u) << r;
    if (summaries.size() == 3) {
        EXPECT_EQ(summaries[0], "Dialling +49 89 555") << r;
    }
    EXPECT_EQ(summaries[summaries.size() - 2], "Dialling Hans Meier") << r;
    EXPECT_EQ(summaries.back(), "Dialled Hans Meier") << r;
}

// Contacts of one number in several countries, and one number stored in
// every form people write it.
const std::vector<std::string> kNumbersOfCountries = {
    "BEGIN:VCARD\nVERSION:3.0\nFN:Anna National\nTEL;TYPE=WORK:030 9876543\nEND:VCARD",
    "BEGIN:VCARD\nVERSION:3.0\nFN:Bernd International\nTEL;TYPE=CELL:+49 30 9876543\nEND:VCARD",
    "BEGIN:VCARD\nVERSION:3.0\nFN:Carla Wien\nTEL;TYPE=HOME:+43 30 9876543\nEND:VCARD",
    "BEGIN:VCARD\nVERSION:3.0\nFN:Sparkasse\nTEL;TYPE=WORK:030 12345678\nEND:VCARD",
    "BEGIN:VCARD\nVERSION:3.0\nFN:Dora Form\nTEL:089 5550123\nEND:VCARD",
    "BEGIN:VCARD\nVERSION:3.0\nFN:Dora Form\nTEL:+49 89 5550123\nEND:VCARD",
    "BEGIN:VCARD\nVERSION:3.0\nFN:Dora Form\nTEL:0049 89 5550123\nEND:VCARD",
    "BEGIN:VCARD\nVERSION:3.0\nFN:Dora Form\nTEL:+49 (0)89 555-01-23\nEND:VCARD",
    "BEGIN:VCARD\nVERSION:3.0\nFN:Dora Form\nTEL:(089) 555 01 23\nEND:VCARD",
    "BEGIN:VCARD\nVERSION:3.0\nFN:Dora Form\nTEL:+49.89.5550123\nEND:VCARD",
    "BEGIN:VCARD\nVERSION:4.0\nFN:Dora Form\nTEL;VALUE=uri:tel:+49-89-5550123\nEND:VCARD",
    "BEGIN:VCARD\nVERSION:3.0\nFN:Not Dora\nTEL:+43 89 5550123\nEND:VCARD",
};

// The names of the contacts the module finds for a number, sorted.
std::vector<std::string> namesFor(qd::host::AddressBooks &books, const std::string &number, const std::string &country)
{
    std::vector<qd::host::ContactRecord> found;
    std::string error;
    EXPECT_TRUE(books.findByNumber(number, country, &found, &error)) << error;
    std::vector<std::string> names;
    for (const qd::host::ContactRecord &c : found)
        names.push_back(c.name);
    std::sort(names.begin(), names.end());
    return names;
}

// The same book, its service run in a German locale: the service's locale
// changes nothing.
class GermanAddressBookService : public AddressBook {
protected:
    static void SetUpTestSuite() { startDesktop("de_DE.UTF-8"); }
};

// For a book that holds kNumbersOfCountries.
void expectEachNumberFindsItsContacts()
{
    qd::host::useAddressBookModule(QD_TEST_ADDRESSBOOK_MODULE);
    std::string error;
    std::unique_ptr<qd::host::AddressBooks> books = qd::host::AddressBooks::open(std::chrono::seconds(20), &error);
    ASSERT_NE(books, nullptr) << error;
    using Names = std::vector<std::string>;
    const Names german = {"Anna National", "Bernd International"};
    struct Case {
        const char *number;
        const char *country;
        Names names;
    };
    for (const Case &c : {
             // In Germany "030 9876543" and "+49 30 9876543" are one number.
             Case{"030 9876543", "DE", german},
             Case{"+49 30 9876543", "DE", german},
             Case{"0049 30 9876543", "DE", german},
             Case{"+49 (0)30 98765-43", "DE", german},
             Case{"tel:+49-30-9876543", "DE", german},
             Case{"tel:0049-30-9876543", "DE", german},
             Case{"tel:030-9876543", "DE", german},
             Case{"tel:9876543;phone-context=+49-30", "DE", german},
             // The same digits in Austria are another number.
             Case{"+43 30 9876543", "DE", {"Carla Wien"}},
             Case{"0043 30 9876543", "DE", {"Carla Wien"}},
             Case{"tel:+43-30-9876543", "DE", {"Carla Wien"}},
             // A link to another country never names the bank.
             Case{"tel:+882-30-12345678", "DE", {}},
             Case{"tel:+43-30-12345678", "DE", {}},
             Case{"+882 30 12345678", "DE", {}},
             Case{"tel:+49-30-12345678", "DE", {"Sparkasse"}},
             Case{"030 1234567", "DE", {}},
             // Read with Austria's rules, the national number is Austrian.
             Case{"030 9876543", "AT", {"Anna National", "Carla Wien"}},
             Case{"+49 30 9876543", "AT", {"Bernd International"}},
             // Without a country, only numbers written with their country code.
             Case{"+49 30 9876543", "", {"Bernd International"}},
             Case{"030 9876543", "", {}},
             // Every stored form of one number, and not another country's.
             Case{"+49 89 5550123", "DE", Names(7, "Dora Form")},
             Case{"tel:089-555-0123", "DE", Names(7, "Dora Form")},
             Case{"+43 89 5550123", "DE", {"Not Dora"}},
         }) {
        SCOPED_TRACE(std::string(c.number) + " in " + c.country);
        EXPECT_EQ(namesFor(*books, c.number, c.country), c.names);
    }
}

TEST_F(AddressBook, ANumberFindsTheContactsWithItsNumberReadWithTheUsersCountryOnly)
{
    add(personal_, kNumbersOfCountries);
    expectEachNumberFindsItsContacts();
}

TEST_F(GermanAddressBookService, ANumberFindsTheContactsWithItsNumberReadWithTheUsersCountryOnly)
{
    add(personal_, kNumbersOfCountries);
    expectEachNumberFindsItsContacts();
}

// For a book that holds kNumbersOfCountries.
void expectADialNamesOnlyTheContactOfTheNumberDialled(const qdtest::PrivateDesktop &desktop)
{
    struct Case {
        std::vector<std::string> args;
        const char *contact;  // nullptr: no name
        const char *dialled;
    };
    for (const char *locale : {"de_DE.UTF-8", "C.UTF-8"}) {
        for (const Case &c : {
                 Case{{"tel:+882-30-12345678"}, nullptr, "008823012345678"},
                 Case{{"tel:+43-30-12345678"}, nullptr, "00433012345678"},
                 Case{{"tel:030-12345678"}, "Sparkasse", "03012345678"},
                 Case{{"dial", "+43 30 9876543"}, "Carla Wien", "0043309876543"},
                 // Two contacts of different names have it: no name.
                 Case{{"dial", "+49 30 9876543"}, nullptr, "0309876543"},
                 Case{{"tel:0049-89-5550123"}, "Dora Form", "0895550123"},
             }) {
            std::vector<std::string> args = {"--simulate", "--trace", "--country", "DE"};
            args.insert(args.end(), c.args.begin(), c.args.end());
            std::map<std::string, std::string> env = programEnv(desktop.env());
            env["LC_ALL"] = locale;
            env["QUILLDIAL_LOOKUP_TIMEOUT_MS"] = "5000";
            Result r = qdtest::runProgram(qdtest::Run{QD_TEST_QUILLDIAL, args, env, desktop.dir()});
            SCOPED_TRACE(c.args.back() + " in " + locale);
            expectDialled(r, c.contact, c.dialled);
        }
    }
}

TEST_F(AddressBook, ADialNamesOnlyTheContactOfTheNumberDialled)
{
    add(personal_, kNumbersOfCountries);
    expectADialNamesOnlyTheContactOfTheNumberDialled(*desktop_);
}

TEST_F(GermanAddressBookService, ADialNamesOnlyTheContactOfTheNumberDialled)
{
    add(personal_, kNumbersOfCountries);
    expectADialNamesOnlyTheContactOfTheNumberDialled(*desktop_);
}

// The lookup in threads of its own, as beside a dial: each thread has its
// own calls, and none sees another's answers.
TEST_F(AddressBook, LookupsInSeveralThreadsAtOnceEachGetTheirOwnName)
{
    add(personal_, kNumbersOfCountries);
    qd::host::useAddressBookModule(QD_TEST_ADDRESSBOOK_MODULE);
    struct Lookup {
        const char *number;
        std::optional<std::string> want;
        std::vector<std::optional<std::string>> got;
    };
    std::vector<Lookup> lookups = {{"+43 30 9876543", "Carla Wien", {}},
                                   {"tel:+49-30-12345678", "Sparkasse", {}},
                                   {"+49 89 5550123", "Dora Form", {}},
                                   {"tel:+882-30-12345678", std::nullopt, {}}};
    std::vector<std::thread> threads;
    for (Lookup &l : lookups)
        threads.emplace_back([&l] {
            for (int i = 0; i < 3; ++i)
                l.got.push_back(qd::host::contactNameForNumber(l.number, "DE", std::chrono::seconds(20)));
        });
    // This thread too, on the default context the threads never touch.
    std::optional<std::string> here = qd::host::contactNameForNumber("030 12345678", "DE", std::chrono::seconds(20));
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(here, "Sparkasse");
    for (const Lookup &l : lookups) {
        SCOPED_TRACE(l.number);
        EXPECT_EQ(l.got, std::vector<std::optional<std::string>>(3, l.want));
    }
}

// Measures with the steady clock, so a change of the system time during a run does not distort the
// result.
double seconds(const std::function<void()> &f)
{
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Covers a bus without the service and a session without a bus. In both, the commands that need
// the desktop's books must fail quickly with their own reason, while vCard files and typed numbers
// go on working.
TEST(NoAddressBook, TheHostSaysSoAtOnceAndVCardFilesAndNumbersStillWork)
{
    struct Case {
        const char *what;
        qdtest::PrivateDesktop::Services services;
        bool bus;
        const char *why;
    };
    for (const Case &c : {
             Case{"no service", qdtest::PrivateDesktop::Services::None, true,
                  "the desktop session has no address-book service"},
             Case{"no session bus", qdtest::PrivateDesktop::Services::None, false, "no desktop session bus"},
         }) {
        SCOPED_TRACE(c.what);
        qdtest::PrivateDesktop desktop(c.services);
        ASSERT_EQ(desktop.error(), "");
        std::map<std::string, std::string> env = programEnv(desktop.env());
        // Both variables have to go. Without the address alone, a D-Bus library can still find a
        // bus socket in the runtime directory.
        if (!c.bus) {
            env.erase("DBUS_SESSION_BUS_ADDRESS");
            env.erase("XDG_RUNTIME_DIR");
        }
        fs::path vcf = desktop.dir() / "people.vcf";
        // The stream is a temporary object that closes at the end of this statement, so the file
        // is complete before the program reads it.
        std::ofstream(vcf) << "BEGIN:VCARD\nVERSION:3.0\nFN:Erika Mustermann\nTEL:+49 30 1234\nEND:VCARD\n";
        auto run = [&](const std::vector<std::string> &args) {
            return qdtest::runProgram(qdtest::Run{QD_TEST_QUILLDIAL, args, env, desktop.dir()});
        };

        // A vCard file still works: how long the program takes by itself (the
        // slowest of three runs, on a machine that may be busy).
        Result r;
        double own = 0;
        for (int i = 0; i < 3; ++i) {
            own = std::max(own, seconds([&] { r = run({"contacts", vcf.string()}); }));
            EXPECT_EQ(r.status, 0) << r;
        }
        const std::string line = std::string("quilldial: no desktop address book available (") + c.why + ")";
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"contacts"},
              std::vector<std::string>{"--simulate", "dial", "--contacts", "erika"}}) {
            double took = seconds([&] { r = run(args); });
            EXPECT_EQ(r.status, 9) << r;
            EXPECT_EQ(r.out, "") << r;
            EXPECT_EQ(lastLine(r.err), line) << r;
            // The limit is relative to the program's own running time: if that was 0.4 s, these
            // commands have 1.4 s. A slow machine raises both sides, while a wait for a missing
            // service would still stand out.
            EXPECT_LT(took, own + 1.0) << r;
        }
        // A typed number dials, without a name.
        r = run({"--simulate", "dial", "+49 30 1234"});
        EXPECT_EQ(r.status, 0) << r;
        EXPECT_EQ(lastLine(r.err), "quilldial: dialled 0301234") << r;
        EXPECT_EQ(r.err.find("quilldial: contact "), std::string::npos) << r;
    }
}

// Makes the same dial once without an address-book service and once with one that does not answer,
// then compares the two times. The dial itself has to succeed in both.
TEST(NoAddressBook, AServiceThatNeverAnswersDelaysADialByTheLookupsBoundOnly)
{
    std::map<std::string, Result> results;
    std::map<std::string, double> took;
    for (auto services : {qdtest::PrivateDesktop::Services::None, qdtest::PrivateDesktop::Services::Stuck}) {
        qdtest::PrivateDesktop desktop(services);
        ASSERT_EQ(desktop.error(), "");
        // Unlike AddressBook::run(), this leaves the lookup's time limit unset, so the program's
        // default applies.
        std::map<std::string, std::string> env = programEnv(desktop.env());
        const char *key = services == qdtest::PrivateDesktop::Services::None ? "none" : "stuck";
        took[key] = seconds([&] {
            results[key] = qdtest::runProgram(
                qdtest::Run{QD_TEST_QUILLDIAL, {"--simulate", "dial", "+49 30 1234"}, env, desktop.dir()});
        });
    }
    // Results are judged after both desktops are gone. The key is printed with a failure to tell
    // the two runs apart.
    for (auto &[key, r] : results) {
        EXPECT_EQ(r.status, 0) << key << "\n" << r;
        EXPECT_EQ(lastLine(r.err), "quilldial: dialled 0301234") << key << "\n" << r;
    }
    // The default bound is 300 ms.
    EXPECT_LT(took["stuck"], took["none"] + 1.0);
}

// A lookup beside a dial that is no longer wanted is stopped by the caller's
// own descriptor, in whichever wait it is, and names no one.
TEST(NoAddressBook, ACallersDescriptorStopsALookupAtOnce)
{
    qdtest::PrivateDesktop desktop(qdtest::PrivateDesktop::Services::Stuck);
    ASSERT_EQ(desktop.error(), "");
    // The lookup runs in this process, on the desktop's bus.
    ASSERT_TRUE(desktop.enter()) << desktop.error();
    qd::host::useAddressBookModule(QD_TEST_ADDRESSBOOK_MODULE);
    int stop[2];
    ASSERT_EQ(pipe(stop), 0);
    std::optional<std::string> name = "not looked up";
    double took = 0;
    std::thread lookup([&] {
        took = seconds(
            [&] { name = qd::host::contactNameForNumber("+49 30 1234", "DE", std::chrono::seconds(20), stop[0]); });
    });
    g_usleep(300000);
    const char byte = 1;
    ASSERT_EQ(write(stop[1], &byte, 1), 1);
    lookup.join();
    close(stop[0]);
    close(stop[1]);
    EXPECT_EQ(name, std::nullopt);
    EXPECT_LT(took, 1.5);
    // This process is on the desktop's bus now: GLib ends a process whose
    // session bus goes away.
    std::signal(SIGTERM, SIG_IGN);
}

// A book service that never answers: an interrupt ends every wait for it
// at once, instead of the wait's own bound (10 s for the books' commands,
// here 20 s for the name of a typed number). Before the dial, with the
// interrupted line and 128 + the signal; a dial already done (the name is
// looked up beside it, and waited for at its end) ends as it ended.
TEST(NoAddressBook, AnInterruptEndsTheWaitForAServiceThatNeverAnswers)
{
    qdtest::PrivateDesktop desktop(qdtest::PrivateDesktop::Services::Stuck);
    ASSERT_EQ(desktop.error(), "");
    std::map<std::string, std::string> env = programEnv(desktop.env());
    env["QUILLDIAL_LOOKUP_TIMEOUT_MS"] = "20000";
    const std::string nothing =
        "quilldial: interrupted by SIGINT before the dial command was sent: nothing was dialled";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string last;
    };
    for (const Case &c : {
             Case{{"--simulate", "dial", "--contacts", "erika"}, 130, nothing + " (while reading the address books)"},
             Case{{"contacts"}, 130, "quilldial: interrupted by SIGINT while reading the address books"},
             Case{{"--simulate", "dial", "+49 30 1234"}, 0, "quilldial: dialled 0301234"},
         }) {
        SCOPED_TRACE(c.args.back());
        qdtest::Started started = qdtest::startProgram(qdtest::Run{QD_TEST_QUILLDIAL, c.args, env, desktop.dir()});
        g_usleep(1000000);
        kill(started.pid, SIGINT);
        Result r;
        double took = seconds([&] { r = qdtest::waitProgram(started); });
        EXPECT_EQ(r.status, c.status) << r;
        EXPECT_EQ(lastLine(r.err), c.last) << r;
        EXPECT_EQ(r.err.find("no desktop address book"), std::string::npos) << r;
        EXPECT_LT(took, 2.0) << r;
    }
}

}  // namespace

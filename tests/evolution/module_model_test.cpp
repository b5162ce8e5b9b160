// The Evolution module's parts that need no display: its menus made from real
// contacts (EContacts from vCards) with the built host's answer, its command
// lines, what it makes of a dial's exit, and its loading by Evolution's module
// loader, more than once and from two copies.
#include "host_call.h"
#include "menu_model.h"

#include <gtest/gtest.h>
#include <libedataserver/libedataserver.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string vcard(const std::vector<std::string> &lines)
{
    std::string text = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Erika Mustermann\r\nN:Mustermann;Erika;;;\r\n";
    for (const std::string &l : lines)
        text += l + "\r\n";
    return text + "END:VCARD\r\n";
}

struct ContactRef {
    explicit ContactRef(const std::string &text) : contact(e_contact_new_from_vcard(text.c_str())) {}
    ~ContactRef() { g_object_unref(contact); }
    EContact *contact;
};

std::string str(const char *s) { return s ? s : "(null)"; }

std::vector<std::string> strv(char **v)
{
    std::vector<std::string> out;
    for (char **p = v; p && *p; ++p)
        out.emplace_back(*p);
    g_strfreev(v);
    return out;
}

// The error's message, the error freed and cleared.
std::string take(GError **e)
{
    std::string text = *e ? (*e)->message : "";
    g_clear_error(e);
    return text;
}

// The built host with German settings, in folders of the test's own.
class Module : public testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/qd-evolution-model-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        g_setenv("QUILLDIAL_PROGRAM", QD_TEST_QUILLDIAL, TRUE);
        g_setenv("HOME", dir_.c_str(), TRUE);
        g_setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), TRUE);
        g_setenv("LC_ALL", "de_DE.UTF-8", TRUE);
        g_setenv("LANGUAGE", "C", TRUE);  // the host's reasons in English, the plug-in's title in German
        g_unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    void TearDown() override
    {
        g_unsetenv("QUILLDIAL_PROGRAM");
        fs::remove_all(dir_);
    }

    // The menu the module shows for a contact of these TEL lines.
    QdEvoMenu *menuOf(const std::vector<std::string> &tels)
    {
        ContactRef c(vcard(tels));
        GError *error = nullptr;
        QdEvoMenu *menu = qd_evo_ask_host(c.contact, 10000, &error);
        EXPECT_NE(menu, nullptr) << take(&error);
        return menu;
    }

    fs::path dir_;
};

struct Shown {
    std::string text;
    bool offered;
    std::string notes;
};

std::vector<Shown> shown(const QdEvoMenu *menu)
{
    std::vector<Shown> out;
    for (guint i = 0; menu && i < menu->entries->len; ++i) {
        auto *e = static_cast<const QdEvoEntry *>(g_ptr_array_index(menu->entries, i));
        gchar *text = qd_evo_entry_text(e);
        out.push_back({text, e->offered != FALSE, e->notes ? e->notes : ""});
        g_free(text);
    }
    return out;
}

TEST_F(Module, MenuOfAContactShowsWhatEachNumberDialsPreferredFirst)
{
    QdEvoMenu *menu = menuOf({
        "TEL;TYPE=WORK,VOICE:+49 30 1234",
        "TEL;TYPE=HOME,VOICE:030 1234 ext. 99",
        "TEL;TYPE=CELL,PREF:+49 (0)171 5551234",
        "TEL;TYPE=WORK,FAX:+49 30 9999",
        "TEL;TYPE=HOME:Tel. privat 0171 555",
        "TEL;TYPE=VOICE:Zentrale",
        "TEL;TYPE=VOICE:+49 " + std::string(70, '1'),
    });
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(str(menu->title), "Mit Quilldial wählen");  // the plug-in's title, in the user's language
    EXPECT_EQ(str(menu->name), "Erika Mustermann");
    std::vector<Shown> entries = shown(menu);
    ASSERT_EQ(entries.size(), 7u);
    // The preferred number first; the others in the order stored.
    EXPECT_EQ(entries[0].text, "mobile  +49 (0)171 5551234  (dials 01715551234)");
    EXPECT_TRUE(entries[0].offered);
    EXPECT_EQ(entries[1].text, "work  +49 30 1234  (dials 0301234)");
    EXPECT_TRUE(entries[1].offered);
    // What is left out of a number is said with it.
    EXPECT_EQ(entries[2].text, "home  030 1234 ext. 99  (dials 0301234)");
    EXPECT_EQ(entries[2].notes, "extension \"99\" left out: it is not dialled");
    // A fax is shown, not offered.
    EXPECT_EQ(entries[3].text, "work fax  +49 30 9999  (a fax number)");
    EXPECT_FALSE(entries[3].offered);
    EXPECT_EQ(entries[4].text, "home  Tel. privat 0171 555  (dials 0171555)");
    EXPECT_EQ(entries[4].notes, "letters \"Tel\", \"privat\" left out: they are not dialled");
    EXPECT_EQ(entries[5].text, "other  Zentrale  (nothing to dial)");
    EXPECT_FALSE(entries[5].offered);
    // A number the plug-in refuses: its own line says why.
    EXPECT_EQ(entries[6].text, "other  +49 " + std::string(70, '1') + "  (Phone number is too long to dial)");
    EXPECT_FALSE(entries[6].offered);
    qd_evo_menu_free(menu);
}

// The module's own words come from the host's catalogs (found beside the host
// it runs), so a German desktop reads the whole menu and the alert in German.
TEST_F(Module, TheModulesOwnWordsAreInTheUsersLanguage)
{
    g_unsetenv("LANGUAGE");
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr) << "de_DE.UTF-8 is not generated (tools/deps)";
    gchar *dir = qd_evo_locale_dir(QD_TEST_QUILLDIAL);
    EXPECT_TRUE(fs::exists(fs::path(dir) / "de/LC_MESSAGES/quilldial.mo")) << dir;
    g_free(dir);
    qd_evo_i18n_init();

    QdEvoMenu *menu = menuOf({"TEL;TYPE=CELL:+49 171 5551234", "TEL;TYPE=WORK,FAX:+49 30 9999"});
    ASSERT_NE(menu, nullptr);
    std::vector<Shown> entries = shown(menu);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].text, "Mobil  +49 171 5551234  (wählt 01715551234)");
    EXPECT_EQ(entries[1].text, "Fax Arbeit  +49 30 9999  (eine Faxnummer)");
    qd_evo_menu_free(menu);

    gchar *told = qd_evo_dial_failure(6 << 8, "");
    EXPECT_EQ(str(told), "quilldial endete mit dem Exit-Status 6");
    g_free(told);
    std::setlocale(LC_ALL, "C");
}

TEST_F(Module, HostSeesOnlyTheNameAndNumbersOfAContact)
{
    ContactRef c(vcard({"EMAIL;TYPE=WORK:erika@example.org", "PHOTO;ENCODING=b;TYPE=JPEG:AAAA", "ORG:Beispiel GmbH",
                        "TEL;TYPE=CELL:0171 5551234", "NOTE:call after 10"}));
    gchar *text = qd_evo_contact_vcard(c.contact);
    std::string card = text;
    g_free(text);
    EXPECT_NE(card.find("FN:Erika Mustermann"), std::string::npos) << card;
    EXPECT_NE(card.find("TEL;TYPE=CELL:0171 5551234"), std::string::npos) << card;
    EXPECT_NE(card.find("ORG:Beispiel GmbH"), std::string::npos) << card;
    for (const char *gone : {"EMAIL", "PHOTO", "NOTE"})
        EXPECT_EQ(card.find(gone), std::string::npos) << gone << " in " << card;

    ContactRef none(vcard({"EMAIL:erika@example.org"}));
    EXPECT_FALSE(qd_evo_contact_has_numbers(none.contact));
    EXPECT_TRUE(qd_evo_contact_has_numbers(c.contact));
    EXPECT_FALSE(qd_evo_contact_has_numbers(nullptr));
}

TEST_F(Module, TelLinksOfThePreviewFindTheStoredNumber)
{
    QdEvoMenu *menu =
        menuOf({"TEL;TYPE=WORK:+49 (0)89 1234567", "TEL;TYPE=CELL:+49 30 1234 x 99", "TEL;TYPE=HOME:+49 30 1234"});
    ASSERT_NE(menu, nullptr);
    struct Case {
        const char *uri;
        const char *stored;  // nullptr: none
    };
    for (const Case &c : {Case{"tel:+490891234567", "+49 (0)89 1234567"}, Case{"tel:+49301234", "+49 30 1234"},
                          Case{"TEL:+49%2030%201234", "+49 30 1234"}, Case{"tel:+4930123499", "+49 30 1234 x 99"},
                          Case{"tel:+49301234;ext=5", "+49 30 1234"}, Case{"tel:+4930", nullptr},
                          Case{"mailto:erika@example.org", nullptr}, Case{"tel:", nullptr}}) {
        const QdEvoEntry *e = qd_evo_menu_entry_for_tel_uri(menu, c.uri);
        EXPECT_EQ(e ? std::string(e->number) : "(none)", c.stored ? c.stored : "(none)") << c.uri;
    }
    qd_evo_menu_free(menu);
}

TEST(ModuleMenu, AnswersThatAreNotTheHostsAreRefused)
{
    for (const char *json : {"", "[]", "{\"actions\":[]}", "{\"contacts\":[]}", "{\"contacts\":[{\"name\":\"A\"}]}",
                             "{\"contacts\":[{\"actions\":[{\"label\":\"work\"}]}]}", "{\"contacts\":[1]}",
                             "{\"contacts\":[{\"actions\":[]},{\"actions\":[]}]}"}) {
        GError *error = nullptr;
        QdEvoMenu *menu = qd_evo_menu_from_json(json, &error);
        EXPECT_EQ(menu, nullptr) << json;
        EXPECT_NE(take(&error), "") << json;
        qd_evo_menu_free(menu);
    }
    // Offered with nothing to dial is not offered; an underscore is no mnemonic.
    GError *error = nullptr;
    QdEvoMenu *menu = qd_evo_menu_from_json(
        "{\"contacts\":[{\"name\":\"A\",\"actions\":[{\"number\":\"1_2\",\"label\":\"my_label\",\"offered\":true}]}]}",
        &error);
    ASSERT_NE(menu, nullptr) << take(&error);
    EXPECT_EQ(shown(menu)[0].text, "my__label  1__2  (nothing to dial)");
    EXPECT_FALSE(shown(menu)[0].offered);
    qd_evo_menu_free(menu);
}

TEST(ModuleHost, CommandLinesHoldTheValueAsOneArgument)
{
    EXPECT_EQ(strv(qd_evo_actions_argv("/usr/bin/quilldial")),
              (std::vector<std::string>{"/usr/bin/quilldial", "actions", "--json", "--vcard", "-"}));
    EXPECT_EQ(strv(qd_evo_dial_argv("/usr/bin/quilldial", "Erika Mustermann", "work fax", "-1; rm -rf ~ \"$(x)\"")),
              (std::vector<std::string>{"/usr/bin/quilldial", "--notify", "--contact-name", "Erika Mustermann",
                                        "--label", "work fax", "dial", "--", "-1; rm -rf ~ \"$(x)\""}));
    // An empty name or label is left out: the host refuses empty values.
    EXPECT_EQ(strv(qd_evo_dial_argv("q", "", nullptr, "030 1234")),
              (std::vector<std::string>{"q", "--notify", "dial", "--", "030 1234"}));

    g_setenv("QUILLDIAL_PROGRAM", "/opt/test/quilldial", TRUE);
    gchar *program = qd_evo_host_program();
    EXPECT_EQ(str(program), "/opt/test/quilldial");
    g_free(program);
    g_unsetenv("QUILLDIAL_PROGRAM");
    program = qd_evo_host_program();
    EXPECT_EQ(str(program), QD_TEST_INSTALLED_PROGRAM);
    g_free(program);
}

TEST_F(Module, DialCommandLineReachesTheHostAsBuilt)
{
    // The dial's command line, run as a dry run: the host takes the stored
    // value, its shell characters and leading "-" included, as one number.
    char **argv = qd_evo_dial_argv(QD_TEST_QUILLDIAL, "Erika Mustermann", "work", "-030 1234; echo $(id) x 99");
    std::vector<const char *> dry{argv[0], "--dry-run", "--trace"};
    for (char **p = argv + 1; *p; ++p)
        dry.push_back(*p);
    dry.push_back(nullptr);
    GError *error = nullptr;
    gchar *out = qd_evo_run_sync(dry.data(), nullptr, 10000, &error);
    EXPECT_NE(out, nullptr) << take(&error);
    g_free(out);
    g_strfreev(argv);

    // The host's closing line comes back as the failure: a number with nothing to dial.
    char **refused = qd_evo_dial_argv(QD_TEST_QUILLDIAL, "Erika Mustermann", "work", "Zentrale");
    std::vector<const char *> run{refused[0], "--dry-run"};
    for (char **p = refused + 1; *p; ++p)
        run.push_back(*p);
    run.push_back(nullptr);
    out = qd_evo_run_sync(run.data(), nullptr, 10000, &error);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(take(&error), "number refused: nothing to dial");
    g_strfreev(refused);
}

TEST(ModuleHost, ExitOfADialIsToldInTheHostsWords)
{
    struct Case {
        int status;  // as waitpid gives it
        const char *err;
        const char *told;  // nullptr: nothing to tell
    };
    auto exited = [](int code) { return code << 8; };
    const char *noPhone = "quilldial: choosing \"Dial with Quilldial\" on \"+49 30 1234\" (work)\n"
                          "quilldial: no phone attached (looked for USB 0681:0022)\n";
    for (const Case &c : {
             Case{exited(0), "quilldial: dialled 0301234\n", nullptr},
             Case{exited(4), noPhone, "no phone attached (looked for USB 0681:0022)"},
             Case{exited(5), "quilldial: permission denied on the phone\r\n\r\n", "permission denied on the phone"},
             Case{exited(7), "quilldial: number refused: nothing to dial", "number refused: nothing to dial"},
             Case{exited(10), "quilldial: not dialled: another dial was still going on after 60 s\n",
                  "not dialled: another dial was still going on after 60 s"},
             Case{exited(9), "a line of another program\n", "a line of another program"},
             Case{exited(6), "", "quilldial ended with exit status 6"},
             Case{exited(127), nullptr, "quilldial could not be started"},
             Case{SIGKILL, "quilldial: choosing\n", "quilldial was ended by signal 9 (Killed)"},
         }) {
        gchar *told = qd_evo_dial_failure(c.status, c.err);
        EXPECT_EQ(str(told), str(c.told)) << (c.err ? c.err : "(no output)");
        g_free(told);
    }
}

TEST(ModuleHost, AHostThatDoesNotAnswerIsEndedInTime)
{
    const char *hang[] = {"/bin/sleep", "30", nullptr};
    GError *error = nullptr;
    auto start = std::chrono::steady_clock::now();
    gchar *out = qd_evo_run_sync(hang, "", 300, &error);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(out, nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) << error->message;
    take(&error);
    EXPECT_LT(took, std::chrono::seconds(10));

    const char *missing[] = {"/nonexistent/quilldial", "actions", nullptr};
    out = qd_evo_run_sync(missing, "", 1000, &error);
    EXPECT_EQ(out, nullptr);
    EXPECT_NE(take(&error), "");
}

// Evolution's loader, as Evolution uses it: a module comes into use, goes out
// of use and comes into use again, calling e_module_load each time; a second
// copy of the file (a system and a per-user install) registers nothing.
TEST(ModuleLoad, LoadsAgainAndLeavesASecondCopyUnused)
{
    // GLib warns of a type registered twice, or by two modules: here that ends the test.
    GLogLevelFlags fatal = g_log_set_always_fatal(GLogLevelFlags(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL));
    EModule *module = e_module_new(QD_TEST_MODULE);
    ASSERT_TRUE(g_type_module_use(G_TYPE_MODULE(module)));
    GType shellView = g_type_from_name("QdEvoShellViewExtension");
    GType webView = g_type_from_name("QdEvoWebViewExtension");
    ASSERT_NE(shellView, G_TYPE_INVALID);
    ASSERT_NE(webView, G_TYPE_INVALID);
    EXPECT_TRUE(g_type_is_a(shellView, E_TYPE_EXTENSION));
    g_type_module_unuse(G_TYPE_MODULE(module));
    ASSERT_TRUE(g_type_module_use(G_TYPE_MODULE(module)));
    EXPECT_EQ(g_type_from_name("QdEvoShellViewExtension"), shellView);
    EXPECT_EQ(g_type_get_plugin(shellView), G_TYPE_PLUGIN(module));

    char tmpl[] = "/tmp/qd-evolution-copy-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    fs::path copy = fs::path(tmpl) / "module-quilldial.so";
    fs::copy_file(QD_TEST_MODULE, copy);
    EModule *second = e_module_new(copy.c_str());
    EXPECT_TRUE(g_type_module_use(G_TYPE_MODULE(second)));
    EXPECT_EQ(g_type_get_plugin(shellView), G_TYPE_PLUGIN(module));
    EXPECT_EQ(g_type_get_plugin(webView), G_TYPE_PLUGIN(module));
    fs::remove_all(tmpl);
    // Modules stay loaded, as in Evolution: neither is finalized.
    g_log_set_always_fatal(fatal);
}

}  // namespace

// The per-user settings and their writer, in this process, on a copy of
// the built bundle's Info.plist under a temporary XDG_DATA_HOME.
#include "settings/user_bundle.h"
#include "settings/user_settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using qd::host::changeUserSettings;
using qd::host::readUserSettings;
using qd::host::SettingsChange;
using qd::host::UserSettings;

// The bytes are read unchanged. A file that cannot be opened gives an empty string, so callers see
// a missing file as text that is not found.
std::string slurp(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test works in its own temporary folder, to which XDG_DATA_HOME points. change() and read()
// go through the library, while copy_ is where the tests expect the per-user bundle and look at
// its files directly.
class UserSettingsTest : public testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/qd-settings-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        work_ = tmpl;
        // The library runs in this process, so the variable is set here, before the first read or
        // change. Without it the tests would work on the settings of the user who runs them.
        setenv("XDG_DATA_HOME", (work_ / "xdg").c_str(), 1);
        copy_ = work_ / "xdg" / "quilldial" / "Quilldial.bundle";
    }
    void TearDown() override
    {
        // A test's hook may capture that test's local variables by reference, as the counting one
        // does. Left in place, it would be called in a later test after they are gone.
        qd::host::setWriterHook({});
        unsetenv("XDG_DATA_HOME");
        fs::remove_all(work_);
    }

    // Applies one edit through the whole writer and returns what it reported. A failure is
    // recorded but does not stop the test, so the result may then be an empty SettingsChange.
    SettingsChange change(const std::function<void(UserSettings &)> &edit, bool dryRun = false,
                          const std::string &base = QD_TEST_BUNDLE)
    {
        SettingsChange c;
        std::string error;
        EXPECT_TRUE(changeUserSettings(base, edit, dryRun, &c, &error)) << error;
        return c;
    }

    UserSettings read()
    {
        UserSettings s;
        std::string error;
        EXPECT_TRUE(readUserSettings(&s, &error)) << error;
        return s;
    }

    // Names in the settings' folder other than the copy and its lock.
    std::set<std::string> leftovers()
    {
        // The folder itself must exist, because directory_iterator throws when it does not. The
        // tests call this after something has created it.
        std::set<std::string> out;
        for (const auto &e : fs::directory_iterator(copy_.parent_path())) {
            std::string n = e.path().filename().string();
            if (n != "Quilldial.bundle" && n != "Quilldial.bundle.lock") out.insert(n);
        }
        return out;
    }

    fs::path work_, copy_;
};

TEST_F(UserSettingsTest, EachChangeKeepsTheOthersAndTheLastOneRemovesTheCopy)
{
    EXPECT_TRUE(read().empty());
    // These are three separate writes, so each later one has to read the earlier settings back and
    // carry them over.
    change([](UserSettings &s) { s.prefix = "0"; });
    change([](UserSettings &s) { s.country = "DE"; });
    change([](UserSettings &s) { s.phone = "1-4.2"; });
    UserSettings s = read();
    EXPECT_EQ(s.prefix, "0");
    EXPECT_EQ(s.country, "DE");
    EXPECT_EQ(s.phone, "1-4.2");
    // The plug-in's own key carries the prefix; the copy links the bundle's module.
    std::string info = slurp(copy_ / "Contents" / "Info.plist");
    EXPECT_NE(info.find("<key>numberPrefix</key>\n\t<string>0</string>"), std::string::npos) << info;
    EXPECT_EQ(fs::read_symlink(copy_ / "Contents" / "Linux" / "Quilldial"),
              fs::path(qd::host::canonicalPath(QD_TEST_BUNDLE)) / "Contents" / "Linux" / "Quilldial");

    // Two settings remain after the prefix is reset, so the copy stays and removed is false. Only
    // the reset of the last one, the phone, takes the copy away.
    SettingsChange c = change([](UserSettings &u) { u.prefix.reset(); });
    EXPECT_EQ(c.before.prefix, "0");
    EXPECT_FALSE(c.removed);
    EXPECT_EQ(slurp(copy_ / "Contents" / "Info.plist").find("<key>numberPrefix</key>"), std::string::npos);
    change([](UserSettings &u) { u.country.reset(); });
    c = change([](UserSettings &u) { u.phone.reset(); });
    EXPECT_TRUE(c.removed);
    EXPECT_FALSE(fs::exists(copy_));
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(UserSettingsTest, DryRunWritesNothing)
{
    // after and dir say what would be done. The check on the parent folder is the stricter one:
    // not even the folder for the copy or its lock may appear.
    SettingsChange c = change([](UserSettings &s) { s.country = "FR"; }, true);
    EXPECT_EQ(c.after.country, "FR");
    EXPECT_EQ(c.dir, copy_.string());
    EXPECT_FALSE(fs::exists(copy_.parent_path()));
}

TEST_F(UserSettingsTest, ACopyMadeBeforeTheHostKeptItsOwnKeysGivesItsPrefix)
{
    // Such a copy is the bundle's Info.plist with numberPrefix set, or removed.
    change([](UserSettings &s) { s.prefix = "7"; });
    std::string info = slurp(copy_ / "Contents" / "Info.plist");
    size_t at = info.find("\t<key>QuilldialUser</key>");
    ASSERT_NE(at, std::string::npos);
    // "</dict>" is seven characters and the eighth is its line break, so the whole entry is cut
    // out and the plist around it stays well formed.
    size_t end = info.find("</dict>", at) + 8;
    std::ofstream(copy_ / "Contents" / "Info.plist", std::ios::binary) << info.substr(0, at) + info.substr(end);
    EXPECT_EQ(read().prefix, "7");
    // The write has to take the prefix over from the old form of the copy, or setting the country
    // would lose it.
    change([](UserSettings &s) { s.country = "DE"; });
    EXPECT_EQ(read().prefix, "7");
}

TEST_F(UserSettingsTest, AFileWhereTheCopyGoesIsLeftAndNamed)
{
    fs::create_directories(copy_.parent_path());
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the writer looks at the path.
    std::ofstream(copy_) << "mine";
    SettingsChange c;
    std::string error;
    EXPECT_FALSE(changeUserSettings(QD_TEST_BUNDLE, [](UserSettings &s) { s.prefix = "0"; }, false, &c, &error));
    EXPECT_EQ(error, copy_.string() + " is not a directory, so it is not a per-user bundle; it is left as it is: "
                                      "move it away to keep settings there");
    EXPECT_EQ(slurp(copy_), "mine");
    EXPECT_TRUE(leftovers().empty());
}

// An upgrade installs files with the package's build date, older than the
// copy: a changed bundle is found by what its files hold. Each change of the
// Info.plist, a resource or the module makes the copy anew once, settings
// kept; a copy made before the digest was kept is made anew once.
TEST_F(UserSettingsTest, AnUpgradedBundleIsFoundByItsContentNotItsTimes)
{
    // The upgrades below alter the bundle's files, so they are made on a private installation and
    // not on the built bundle.
    fs::path base = work_ / "installed" / "Quilldial.bundle";
    fs::create_directories(base);
    fs::copy(QD_TEST_BUNDLE, base, fs::copy_options::recursive);
    change([&](UserSettings &s) { s.prefix = "5"; }, false, base.string());
    int built = 0;
    // The hook counts its calls whatever stage they name. The counts of 1 below therefore also
    // require that the writer calls it once for each copy it makes.
    qd::host::setWriterHook([&](const char *) { ++built; });
    auto refresh = [&] {
        built = 0;
        std::string error;
        EXPECT_TRUE(qd::host::refreshUserBundle(base.string(), &error)) << error;
        return built;
    };
    // Edits a file and sets its time a year back, so the file is older than the copy made from it.
    // A comparison of times would miss the change.
    auto upgrade = [](const fs::path &file, const std::function<void(std::string &)> &edit) {
        std::string bytes = slurp(file);
        edit(bytes);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
        fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(24 * 365));
    };
    EXPECT_EQ(refresh(), 0);

    const std::string marker = "<key>CFBundleName</key>";
    // A failed ASSERT leaves just this lambda. The file is then written back unaltered, and the
    // count of 1 expected next fails as well.
    upgrade(base / "Contents" / "Info.plist", [&](std::string &xml) {
        ASSERT_NE(xml.find(marker), std::string::npos);
        xml.insert(xml.find(marker), "<key>upgraded</key>\n\t<string>yes</string>\n\t");
    });
    EXPECT_EQ(refresh(), 1);
    std::string info = slurp(copy_ / "Contents" / "Info.plist");
    EXPECT_NE(info.find("<key>upgraded</key>"), std::string::npos) << info;
    EXPECT_EQ(read().prefix, "5");
    EXPECT_EQ(refresh(), 0);

    upgrade(base / "Contents" / "Resources" / "de.lproj" / "Localizable.strings", [](std::string &t) { t += "\n"; });
    EXPECT_EQ(refresh(), 1);
    EXPECT_EQ(refresh(), 0);
    // The copy holds a link to the module, so the new byte is visible through it at once. The copy
    // must be made anew all the same, because the digest covers the module's content.
    upgrade(base / "Contents" / "Linux" / "Quilldial", [](std::string &b) { b += '\0'; });
    EXPECT_EQ(refresh(), 1);
    EXPECT_EQ(refresh(), 0);

    // A copy without the digest, made before it was kept.
    std::string current = slurp(copy_ / "Contents" / "Info.plist");
    size_t at = current.find("<key>bundleDigest</key>");
    ASSERT_NE(at, std::string::npos) << current;
    // "</string>" is nine characters long, so the key and its value both go; the blanks around
    // them do no harm in a plist.
    size_t end = current.find("</string>", at) + 9;
    std::ofstream(copy_ / "Contents" / "Info.plist", std::ios::binary | std::ios::trunc)
        << current.substr(0, at) + current.substr(end);
    EXPECT_EQ(refresh(), 1);
    EXPECT_EQ(refresh(), 0);
    EXPECT_EQ(read().prefix, "5");
    EXPECT_EQ(qd::host::bundleDigest(base.string()).size(), 64u);
}

TEST_F(UserSettingsTest, AWriterKilledMidwayLosesNothingAndTheNextCleansUp)
{
    change([](UserSettings &s) { s.prefix = "1"; });
    std::string before = slurp(copy_ / "Contents" / "Info.plist");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        qd::host::setWriterHook([](const char *stage) {
            // SIGKILL cannot be caught, so no destructor or clean-up runs in the child. It dies
            // with the new copy built and the old one still in place.
            if (std::string(stage) == "built") raise(SIGKILL);
        });
        SettingsChange c;
        std::string error;
        changeUserSettings(QD_TEST_BUNDLE, [](UserSettings &s) { s.prefix = "2"; }, false, &c, &error);
        // Reached only if the hook did not kill the child. The exit keeps the child from running
        // on into TearDown and the remaining tests, and WIFSIGNALED then reports the miss to the
        // parent.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    // The old copy is whole; the killed writer's new one lies beside it.
    EXPECT_EQ(slurp(copy_ / "Contents" / "Info.plist"), before);
    // The unfinished copy carries its writer's process number in its name, here the child's.
    EXPECT_EQ(leftovers(), std::set<std::string>{"Quilldial.bundle.new-" + std::to_string(child)});

    // The next writer starts from the copy in place, not from the abandoned one: the prefix stays
    // "1" and the killed writer's "2" is dropped with its folder.
    change([](UserSettings &s) { s.country = "AT"; });
    EXPECT_TRUE(leftovers().empty());
    UserSettings s = read();
    EXPECT_EQ(s.prefix, "1");
    EXPECT_EQ(s.country, "AT");
}

}  // namespace

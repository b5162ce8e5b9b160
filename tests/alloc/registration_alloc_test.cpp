// Registration under allocation failure, with the heap accounted for.
//
// The binary links with --wrap for malloc, calloc, realloc and free, so every
// allocation made by code linked into it (the statically linked plug-in
// included; the shared platform libraries and the C++ runtime are not) comes
// through here. While a registration runs, each allocation is counted, its
// caller named with dladdr, and the live blocks kept; one chosen allocation
// can be made to fail. The allocations to fail are those a clean
// registration makes, so one added later is failed too, and one this file
// has no expectation for fails the test by size and caller.
#include "plugin/Quilldial.h"
#include "qd/bundle.h"
#include "qd/object.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

extern "C" {
void *__real_malloc(size_t size);
void *__real_calloc(size_t count, size_t size);
void *__real_realloc(void *p, size_t size);
void __real_free(void *p);
}

namespace {

struct Allocation {
    size_t size;
    const void *caller;
};

// Plain globals: the wrappers must not allocate themselves.
bool gWatching = false;
int gFailAt = 0;  // 1-based among the watched allocations; 0: none fails
int gCount = 0;
Allocation gMade[64];
void *gLive[64];  // blocks from watched allocations not yet freed

void keep(void *p)
{
    for (void *&slot : gLive)
        if (!slot) {
            slot = p;
            return;
        }
}

void forget(void *p)
{
    for (void *&slot : gLive)
        if (slot == p) slot = nullptr;
}

// Counts one allocation; true when it is to fail.
bool watch(size_t size, const void *caller)
{
    if (!gWatching) return false;
    if (gCount < 64) gMade[gCount] = {size, caller};
    return ++gCount == gFailAt;
}

}  // namespace

extern "C" {
void *__wrap_malloc(size_t size)
{
    if (watch(size, __builtin_return_address(0))) return nullptr;
    void *p = __real_malloc(size);
    if (gWatching && p) keep(p);
    return p;
}

void *__wrap_calloc(size_t count, size_t size)
{
    if (watch(count * size, __builtin_return_address(0))) return nullptr;
    void *p = __real_calloc(count, size);
    if (gWatching && p) keep(p);
    return p;
}

void *__wrap_realloc(void *old, size_t size)
{
    if (watch(size, __builtin_return_address(0))) return nullptr;
    void *p = __real_realloc(old, size);
    if (p) {
        forget(old);
        if (gWatching) keep(p);
    }
    return p;
}

void __wrap_free(void *p)
{
    forget(p);
    __real_free(p);
}
}

namespace {

namespace fs = std::filesystem;

std::string callerName(const void *address)
{
    Dl_info info{};
    if (dladdr(address, &info) && info.dli_sname) return info.dli_sname;
    return "?";
}

std::vector<void *> liveBlocks()
{
    std::vector<void *> out;
    for (void *p : gLive)
        if (p) out.push_back(p);
    return out;
}

// A bundle of the plug-in's identifier with three country entries, DE second.
class Bundle {
public:
    Bundle()
    {
        char path[] = "/tmp/qd-alloc-bundle-XXXXXX";
        dir_ = mkdtemp(path);
        fs::create_directories(dir_ / "Contents");
        auto entry = [](const char *iso, const char *code) {
            return std::string("<key>") + iso + "</key><dict><key>countryISO</key><string>" + iso +
                   "</string><key>phoneCode</key><string>" + code +
                   "</string><key>phoneIDD</key><string>00</string><key>phoneNDD</key><string>0</string></dict>";
        };
        std::ofstream(dir_ / "Contents" / "Info.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
               "<key>CFBundleIdentifier</key><string>" QUILLDIAL_BUNDLE_ID "</string>"
               "<key>numberPrefix</key><string>9</string><key>CountryISOCodes</key><dict>"
            << entry("FR", "33") << entry("DE", "49") << entry("IT", "39") << "</dict></dict></plist>\n";
    }
    ~Bundle() { fs::remove_all(dir_); }
    std::string path() const { return dir_.string(); }
    static constexpr size_t kEntries = 3;

private:
    fs::path dir_;
};

std::string settings()
{
    std::string out;
    for (const char *s : {countryISO, numberPrefix, phoneCode, phoneIDD, phoneNDD})
        out += std::string(s, strnlen(s, 7)) + "|";
    return out;
}

void clearSettings()
{
    for (char *s : {countryISO, numberPrefix, phoneCode, phoneIDD, phoneNDD}) std::memset(s, 0, 7);
}

struct Outcome {
    ABActionCallbacks *record = nullptr;
    std::string out;
    std::string settings;
    long objectsLeft = 0;            // foundation objects made and not given back
    std::vector<Allocation> made;    // the watched allocations, in order
    std::vector<void *> blocksLeft;  // their blocks still allocated afterwards
};

// One registration with the failAt-th allocation failing (0: none).
Outcome registerWith(int failAt)
{
    Outcome run;
    clearSettings();
    std::fflush(stdout);
    char path[] = "/tmp/qd-alloc-stdout-XXXXXX";
    int file = mkstemp(path);
    unlink(path);
    int saved = dup(1);
    dup2(file, 1);
    const long objects = qd::liveObjectCount();

    std::memset(gLive, 0, sizeof gLive);
    gCount = 0;
    gFailAt = failAt;
    gWatching = true;
    run.record = ABActionRegisterCallbacks();
    gWatching = false;
    gFailAt = 0;

    run.objectsLeft = qd::liveObjectCount() - objects;
    run.made.assign(gMade, gMade + std::min(gCount, 64));
    run.blocksLeft = liveBlocks();
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    char buf[512];
    lseek(file, 0, SEEK_SET);
    for (ssize_t n; (n = read(file, buf, sizeof buf)) > 0;) run.out.append(buf, static_cast<size_t>(n));
    close(file);
    run.settings = settings();
    return run;
}

const std::string kLoaded = "DE|9|49|00|0|";    // the DE entry and the prefix
const std::string kDefaults = "XX|9|99|00|0|";  // no entry matched

TEST(RegistrationAllocation, EachAllocationFailsInTurnWithNothingLeaked)
{
    Bundle bundle;
    std::string error;
    ASSERT_NE(qd::openBundle(bundle.path(), &error), nullptr) << error;
    setenv("LC_ALL", "de_DE.UTF-8", 1);

    const Outcome clean = registerWith(0);
    ASSERT_NE(clean.record, nullptr);
    EXPECT_EQ(clean.out, "");
    EXPECT_EQ(clean.settings, kLoaded);
    EXPECT_EQ(clean.objectsLeft, 0);
    EXPECT_EQ(clean.blocksLeft, std::vector<void *>{clean.record});  // only the record, which the host keeps
    free(clean.record);
    // The temporary entry array and the record, both from registration's own code.
    ASSERT_GE(clean.made.size(), 2u);
    for (const Allocation &a : clean.made) EXPECT_EQ(callerName(a.caller), "ABActionRegisterCallbacks");

    for (size_t k = 1; k <= clean.made.size(); ++k) {
        const Allocation &a = clean.made[k - 1];
        SCOPED_TRACE("allocation " + std::to_string(k) + " of " + std::to_string(a.size) + " bytes from " +
                     callerName(a.caller));
        const Outcome run = registerWith(static_cast<int>(k));
        ASSERT_GE(run.made.size(), k);
        EXPECT_EQ(run.made[k - 1].size, a.size) << "not the allocation of the clean run";
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.objectsLeft, 0) << "the locale was not given back";

        if (a.size == sizeof(ABActionCallbacks)) {
            // The record: null, no line, the settings loaded, and the entry array freed.
            EXPECT_EQ(run.record, nullptr);
            EXPECT_EQ(run.made.size(), k) << "an allocation after the record's";
            EXPECT_EQ(run.settings, kLoaded);
            EXPECT_TRUE(run.blocksLeft.empty());
        } else if (a.size == Bundle::kEntries * sizeof(void *)) {
            // The entry array: read as a table without a match; the record is still made.
            EXPECT_EQ(run.made.size(), clean.made.size());
            ASSERT_NE(run.record, nullptr);
            EXPECT_EQ(run.record->selected, &actionSelected);
            EXPECT_EQ(run.settings, kDefaults);
            EXPECT_EQ(run.blocksLeft, std::vector<void *>{run.record});
        } else {
            ADD_FAILURE() << "no expectation for this allocation";
        }
        free(run.record);
    }
    std::fprintf(stderr, "registration makes %zu allocations; each was failed in turn\n", clean.made.size());

    qd::closeAllBundles();
    unsetenv("LC_ALL");
}

}  // namespace

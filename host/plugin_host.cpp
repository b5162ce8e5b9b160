/*
 * Loads a plug-in from a bundle, registers it and calls its callbacks on a contact's phone
 * numbers, for real or as a dry run on a simulated USB bus. load() has to return Loaded before the
 * other plug-in calls, since they use the callbacks record and the dial string without checking
 * them. Standard output is captured during registration, and its error lines become the list of
 * refused settings. Standard output and the USB backend belong to the whole process and are
 * swapped for a while, so other threads must not use them meanwhile.
 */
#include "plugin_host.h"

#include "user_bundle.h"

#include "qd/bundle.h"
#include "qd/iousb.h"
#include "qd/object.h"
#include "qd/sim.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <functional>
#include <unistd.h>

namespace qd::host {

namespace {

// Runs f with standard output sent to a temporary file; returns what it wrote.
// Without a temporary file f runs uncaptured.
std::string capturedOutput(const std::function<void()> &f)
{
    // Text already buffered would otherwise end up in the temporary file.
    std::fflush(stdout);
    std::FILE *sink = std::tmpfile();
    // -1 stands for a missing file and for a failed dup alike, so both take the uncaptured path
    // below.
    int savedFd = sink ? dup(STDOUT_FILENO) : -1;
    if (savedFd < 0) {
        if (sink) std::fclose(sink);
        f();
        return {};
    }
    dup2(fileno(sink), STDOUT_FILENO);
    f();
    // Has to come before the descriptor is restored: text still in the stdio buffer would go to
    // the real output and be missing from the result.
    std::fflush(stdout);
    dup2(savedFd, STDOUT_FILENO);
    close(savedFd);
    std::rewind(sink);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, sink)) > 0) out.append(buf, n);
    std::fclose(sink);
    return out;
}

}  // namespace

// Picks out the lines that start with "ERROR: ". For example, "ERROR: phoneIDD of country entry
// 12; ignored" gives the key "phoneIDD", the entry "12" and the line without its prefix. Without "
// country entry " the entry stays empty.
std::vector<RefusedSetting> refusedSettingsIn(const std::string &output)
{
    std::vector<RefusedSetting> found;
    const std::string error = "ERROR: ";
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        // A last line without a newline still counts; start then passes the size and the loop
        // ends.
        if (end == std::string::npos) end = output.size();
        std::string line = output.substr(start, end - start);
        start = end + 1;
        if (line.rfind(error, 0) != 0) continue;
        line.erase(0, error.size());
        size_t space = line.find(' ');
        RefusedSetting s{line.substr(0, space), "", line};
        if (s.key == "Missing") continue;  // registration failed; not a setting
        const std::string of = " country entry ";
        size_t at = line.find(of);
        if (at != std::string::npos) {
            size_t from = at + of.size();
            size_t to = line.find_first_of(" ;", from);
            s.entry = line.substr(from, to == std::string::npos ? std::string::npos : to - from);
        }
        found.push_back(s);
    }
    return found;
}

PlugIn::~PlugIn()
{
    // The record passes to the host at registration; the host gives it back.
    std::free(callbacks_);
}

// Failures before the registration call give NotLoadable, later ones RegistrationFailed. Each
// failure writes its reason through error, which must not be null.
LoadStatus PlugIn::load(const std::string &bundleDir, std::string *error)
{
    std::string why;
    CFBundleRef bundle = qd::openBundle(bundleDir, &why);
    if (!bundle) {
        *error = "cannot open the plug-in bundle " + bundleDir + ": " + why;
        return LoadStatus::NotLoadable;
    }
    CFTypeRef exe = CFBundleGetValueForInfoDictionaryKey(bundle, CFSTR("CFBundleExecutable"));
    // A property list value can be of another type, so the type is checked before the cast to a
    // string.
    if (!exe || CFGetTypeID(exe) != CFStringGetTypeID()) {
        *error = bundleDir + ": Info.plist has no CFBundleExecutable string";
        return LoadStatus::NotLoadable;
    }
    std::string name = qd::toUtf8(static_cast<CFStringRef>(exe));
    if (!safeExecutableName(name)) {
        *error = bundleDir + ": CFBundleExecutable \"" + name + "\" would leave the bundle; refused";
        return LoadStatus::NotLoadable;
    }
    std::string path = bundleDir + "/Contents/Linux/" + name;
    // RTLD_NOW makes an unresolved function fail here, with a message, and not in the middle of a
    // later call.
    module_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module_) {
        const char *e = dlerror();
        *error = "cannot load the plug-in " + path + ": " + (e ? e : "unknown error");
        return LoadStatus::NotLoadable;
    }
    auto reg = reinterpret_cast<ABActionRegisterCallbacksFunction>(dlsym(module_, "ABActionRegisterCallbacks"));
    dialNumCString_ = static_cast<const char *>(dlsym(module_, "dialNumCString"));
    if (!reg || !dialNumCString_) {
        *error = path + ": the plug-in lacks " +
                 std::string(reg ? "dialNumCString" : "ABActionRegisterCallbacks");
        return LoadStatus::NotLoadable;
    }
    // Its lines go on to standard output as they are; the host reads the
    // settings it refused from them.
    std::string out = capturedOutput([&] { callbacks_ = reg(); });
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    // Filled before the record is checked, so the refused settings are there even when
    // registration fails.
    refused_ = refusedSettingsIn(out);
    if (!callbacks_) {
        *error = "registration failed: the plug-in gave no callbacks record";
        return LoadStatus::RegistrationFailed;
    }
    // The methods below call these four pointers without a null check.
    if (callbacks_->version != 0 || !callbacks_->property || !callbacks_->title || !callbacks_->enabled ||
        !callbacks_->selected) {
        *error = "registration failed: the callbacks record is incomplete";
        return LoadStatus::RegistrationFailed;
    }
    return LoadStatus::Loaded;
}

bool PlugIn::appliesToPhones() const
{
    CFStringRef property = callbacks_->property();
    return property && CFStringCompare(property, kABPhoneProperty, 0) == kCFCompareEqualTo;
}

// Releases the title after copying its text, so the callback has to return a reference the caller
// owns.
std::string PlugIn::title(ABPersonRef person, CFStringRef identifier) const
{
    CFStringRef t = callbacks_->title(person, identifier);
    std::string text = qd::toUtf8(t);
    if (t) CFRelease(t);
    return text;
}

bool PlugIn::enabled(ABPersonRef person, CFStringRef identifier) const
{
    return callbacks_->enabled(person, identifier) != 0;
}

void PlugIn::select(ABPersonRef person, CFStringRef identifier) const
{
    callbacks_->selected(person, identifier);
}

// Reads at most 64 bytes, so a longer string is cut there and a missing terminator does not run
// on.
std::string PlugIn::dialString() const
{
    return std::string(dialNumCString_, strnlen(dialNumCString_, 64));
}

namespace {

// The match is exact and case-sensitive: "Work" gives kABOtherLabel, as does an empty label.
CFStringRef labelFor(const std::string &label)
{
    if (label == "work") return kABPhoneWorkLabel;
    if (label == "home") return kABPhoneHomeLabel;
    if (label == "mobile") return kABPhoneMobileLabel;
    if (label == "main") return kABPhoneMainLabel;
    if (label == "work fax") return kABPhoneWorkFAXLabel;
    if (label == "home fax") return kABPhoneHomeFAXLabel;
    if (label == "pager") return kABPhonePagerLabel;
    return kABOtherLabel;
}

}  // namespace

// Adds one identifier per phone, in the same order, so ids_[i] belongs to phones[i].
Contact::Contact(const std::vector<Value> &phones)
{
    person_ = ABPersonCreate();
    ABMutableMultiValueRef list = ABMultiValueCreateMutable();
    for (const Value &v : phones) {
        CFStringRef number = qd::createString(v.number);
        CFStringRef id = nullptr;
        ABMultiValueAdd(list, number, labelFor(v.label), &id);
        ids_.push_back(id);
        CFRelease(number);
    }
    ABRecordSetValue(person_, kABPhoneProperty, list);
    CFRelease(list);
}

Contact::~Contact()
{
    if (person_) CFRelease(person_);
}

// Puts a new simulated backend in place, runs the action and reports whether it obtained a port.
// The saved pointer keeps the earlier backend alive until it is put back.
DryRun selectOnEmptyBus(const PlugIn &plugIn, ABPersonRef person, CFStringRef identifier, bool capture)
{
    DryRun result;
    std::shared_ptr<qd::usb::Backend> saved = qd::usb::currentBackend();
    qd::usb::setBackend(std::make_shared<qd::usb::SimBackend>());
    qd::usb::resetTotals();

    if (capture)
        result.output = capturedOutput([&] { plugIn.select(person, identifier); });
    else
        plugIn.select(person, identifier);

    // Read before the totals are reset below, which keeps the dry run's counts out of later ones.
    result.dialled = qd::usb::counters().portsObtained > 0;
    result.dialString = plugIn.dialString();
    qd::usb::setBackend(saved);
    qd::usb::resetTotals();
    return result;
}

}  // namespace qd::host

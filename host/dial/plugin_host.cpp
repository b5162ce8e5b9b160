/*
 * Loads the plug-in from its bundle, drives its callbacks on contacts built here, and turns what
 * it prints into data. load() comes first: it fills the module handle, the callbacks record and
 * the dial string pointer that the other PlugIn methods use. The plug-in reports refusals and
 * omissions only as text on stdout, so OutputCapture swaps that stream for one in memory and the
 * parsers pick out the known lines. A dry run puts an empty simulated bus in place, runs a
 * selection and reads the USB counters to see how far it went.
 */
#include "dial/plugin_host.h"

#include "common/i18n.h"
#include "settings/user_bundle.h"

#include "plugin/lines.h"

#include "qd/bundle.h"
#include "qd/iousb.h"
#include "qd/object.h"
#include "qd/sim.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <functional>
#include <optional>
#include <unistd.h>

namespace qd::host {

namespace {

// Runs f with standard output kept in memory; returns what it wrote.
std::string capturedOutput(const std::function<void()> &f)
{
    OutputCapture capture;
    f();
    return capture.take();
}

// The lines of a text, without their line ends.
std::vector<std::string> linesOf(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    // A last line without a line end is kept, and a final line end adds no empty line: "a\n\nb\n"
    // gives "a", "" and "b".
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace

std::vector<RefusedSetting> refusedSettingsIn(const std::string &output)
{
    std::vector<RefusedSetting> found;
    const std::string error = QD_LINE_ERROR;
    for (std::string line : linesOf(output)) {
        if (line.rfind(error, 0) != 0) continue;
        line.erase(0, error.size());
        size_t space = line.find(' ');
        // The key is the text up to the first space, or the whole line when it has none: a line
        // 'phoneNDD "0;ATH" of country entry DE refused: ...' gives the key phoneNDD and the entry
        // DE.
        RefusedSetting s{line.substr(0, space), "", line};
        if (s.key == QD_LINE_MISSING) continue;  // registration failed; not a setting
        const std::string of = QD_LINE_COUNTRY_ENTRY;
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

std::vector<std::string> selectionNotes(const std::string &output)
{
    std::vector<std::string> notes;
    // What stands between head and tail, when the line is one of those.
    auto between = [](const std::string &line, const std::string &head, const std::string &tail, std::string *what) {
        // The length test comes first, so head and tail cannot overlap and a line with nothing
        // between them does not count.
        if (line.size() <= head.size() + tail.size() || line.compare(0, head.size(), head) != 0 ||
            line.compare(line.size() - tail.size(), tail.size(), tail) != 0)
            return false;
        *what = line.substr(head.size(), line.size() - head.size() - tail.size());
        return true;
    };
    // Most of the work is splitting lines, so output with neither marker returns before it.
    if (output.find(QD_LINE_EXTENSION) == std::string::npos && output.find(QD_LINE_LETTERS) == std::string::npos)
        return notes;
    const std::string separator = QD_LINE_LETTERS_BETWEEN;
    for (const std::string &line : linesOf(output)) {
        std::string what;
        if (between(line, QD_LINE_EXTENSION, QD_LINE_EXTENSION_END, &what)) {
            // TRANSLATORS: %s is the extension's digits as the number gives them.
            notes.push_back(format(_("extension \"%s\" left out: it is not dialled"), what.c_str()));
        } else if (between(line, QD_LINE_LETTERS, QD_LINE_LETTERS_END, &what)) {
            // The words, each quoted.
            std::string quoted;
            // Each pass quotes one word. With FLOWERS and NOW, the first find stops at 7, the
            // second finds no separator and takes the end of the text; at then lies past the end
            // and the loop stops.
            for (size_t at = 0; at <= what.size();) {
                size_t comma = what.find(separator, at);
                if (comma == std::string::npos) comma = what.size();
                quoted += (quoted.empty() ? "\"" : ", \"") + what.substr(at, comma - at) + "\"";
                at = comma + separator.size();
            }
            // TRANSLATORS: %s is the words of letters in the number, each in quotes, e.g. "FLOWERS", "NOW".
            notes.push_back(format(_("letters %s left out: they are not dialled"), quoted.c_str()));
        }
    }
    return notes;
}

PlugIn::~PlugIn()
{
    // The record passes to the host at registration; the host gives it back.
    std::free(callbacks_);
}

// Each failure sets *error and returns at once. NotLoadable covers everything before the plug-in's
// own registration runs, RegistrationFailed what that call gave back.
LoadStatus PlugIn::load(const std::string &bundleDir, std::string *error)
{
    std::string why;
    CFBundleRef bundle = qd::openBundle(bundleDir, &why);
    if (!bundle) {
        // TRANSLATORS: %1$s is the bundle's folder, %2$s why it cannot be opened.
        *error = format(_("cannot open the plug-in bundle %s: %s"), bundleDir.c_str(), why.c_str());
        return LoadStatus::NotLoadable;
    }
    CFTypeRef exe = CFBundleGetValueForInfoDictionaryKey(bundle, CFSTR("CFBundleExecutable"));
    if (!exe || CFGetTypeID(exe) != CFStringGetTypeID()) {
        // TRANSLATORS: %1$s is the bundle's folder, %2$s its file "Info.plist", %3$s the key "CFBundleExecutable".
        *error = format(_("%s: %s has no %s string"), bundleDir.c_str(), "Info.plist", "CFBundleExecutable");
        return LoadStatus::NotLoadable;
    }
    std::string name = qd::toUtf8(static_cast<CFStringRef>(exe));
    // The name comes from the bundle's Info.plist and becomes part of the path whose code is
    // loaded, so it is checked before dlopen.
    if (!safeExecutableName(name)) {
        // TRANSLATORS: %1$s is the bundle's folder, %2$s the key "CFBundleExecutable", %3$s its value.
        *error = format(_("%s: %s \"%s\" would leave the bundle; refused"), bundleDir.c_str(), "CFBundleExecutable",
                        name.c_str());
        return LoadStatus::NotLoadable;
    }
    std::string path = bundleDir + "/Contents/Linux/" + name;
    // RTLD_NOW makes an unresolved symbol fail here, not in the middle of a dial; RTLD_LOCAL keeps
    // the plug-in's symbols out of global lookup, so they are fetched through module_.
    module_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module_) {
        const char *e = dlerror();
        // TRANSLATORS: %1$s is the plug-in's file, %2$s why it cannot be loaded.
        *error = format(_("cannot load the plug-in %s: %s"), path.c_str(), e ? e : _("unknown error"));
        return LoadStatus::NotLoadable;
    }
    auto reg = reinterpret_cast<ABActionRegisterCallbacksFunction>(dlsym(module_, "ABActionRegisterCallbacks"));
    dialNumCString_ = static_cast<const char *>(dlsym(module_, "dialNumCString"));
    if (!reg || !dialNumCString_) {
        *error =
            // TRANSLATORS: %1$s is the plug-in's file, %2$s the name of a symbol it should define.
            format(_("%s: the plug-in lacks %s"), path.c_str(), reg ? "dialNumCString" : "ABActionRegisterCallbacks");
        return LoadStatus::NotLoadable;
    }
    // Its lines go on to standard output as they are; the host reads the
    // settings it refused from them.
    std::string out = capturedOutput([&] { callbacks_ = reg(); });
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    // Read before the record is checked, so refusedSettings() is filled even when registration
    // fails.
    refused_ = refusedSettingsIn(out);
    if (!callbacks_) {
        *error = _("registration failed: the plug-in gave no callbacks record");
        return LoadStatus::RegistrationFailed;
    }
    // The methods below call these four pointers without a test of their own, so they may be used
    // only after load() gave Loaded.
    if (callbacks_->version != 0 || !callbacks_->property || !callbacks_->title || !callbacks_->enabled ||
        !callbacks_->selected) {
        *error = _("registration failed: the callbacks record is incomplete");
        return LoadStatus::RegistrationFailed;
    }
    return LoadStatus::Loaded;
}

bool PlugIn::appliesToPhones() const
{
    CFStringRef property = callbacks_->property();
    return property && CFStringCompare(property, kABPhoneProperty, 0) == kCFCompareEqualTo;
}

std::string PlugIn::title(ABPersonRef person, CFStringRef identifier) const
{
    // The title callback hands over a reference, which is released here once the text is copied.
    CFStringRef t = callbacks_->title(person, identifier);
    std::string text = qd::toUtf8(t);
    if (t) CFRelease(t);
    return text;
}

bool PlugIn::enabled(ABPersonRef person, CFStringRef identifier) const
{
    return callbacks_->enabled(person, identifier) != 0;
}

void PlugIn::select(ABPersonRef person, CFStringRef identifier) const { callbacks_->selected(person, identifier); }

// Reads at most 64 bytes, even if no terminator is found. The result is a copy, so a later
// selection does not change it.
std::string PlugIn::dialString() const { return std::string(dialNumCString_, strnlen(dialNumCString_, 64)); }

std::string PlugIn::setting(const char *name) const
{
    // Looked up by symbol name at each call; before a module is loaded the result is empty. At
    // most 7 bytes are read.
    const char *buffer = module_ ? static_cast<const char *>(dlsym(module_, name)) : nullptr;
    return buffer ? std::string(buffer, strnlen(buffer, 7)) : std::string();
}

DiallingRules PlugIn::rules() const
{
    // The values are matched by position, so their order must follow the fields of DiallingRules.
    DiallingRules r{setting("countryISO"), setting("phoneCode"), setting("phoneIDD"), setting("phoneNDD"), {}};
    for (const RefusedSetting &refused : refused_)
        r.refused.push_back(refused.key);
    return r;
}

namespace {

CFStringRef labelFor(const std::string &label)
{
    // The match is exact, case included; any other label, an empty one too, becomes the "other"
    // label.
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

// Identifiers are stored in the order of phones, so identifier(n) belongs to phones[n]. The number
// strings and the list are released here, which leaves person_ as the one reference for the
// destructor to release.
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

OutputCapture::OutputCapture() : real_(stdout)
{
    // Text already buffered goes out first, so it keeps its place ahead of anything printed later.
    std::fflush(stdout);
    cookie_io_functions_t io{};
    io.write = &OutputCapture::write;
    memory_ = fopencookie(this, "w", io);
    // Without a memory stream stdout stays as it was: output goes to the real stream and take()
    // gives an empty string.
    if (!memory_) return;
    // With full buffering, text reaches text_ only on a flush or when the 16 KiB fill up, which is
    // why take() and discard() flush first.
    std::setvbuf(memory_, nullptr, _IOFBF, 16 * 1024);
    // The C library lets stdout be set like any other variable.
    stdout = memory_;
}

OutputCapture::~OutputCapture()
{
    if (!memory_) return;
    // stdout is put back before the stream is closed, so it never points to a closed one. Closing
    // may still flush into text_, which outlives this body.
    stdout = real_;
    std::fclose(memory_);
}

ssize_t OutputCapture::write(void *self, const char *data, size_t size)
{
    static_cast<OutputCapture *>(self)->text_.append(data, size);
    // Reports the full size, since stdio treats a smaller count as a write error.
    return static_cast<ssize_t>(size);
}

std::string OutputCapture::take()
{
    if (memory_) std::fflush(memory_);
    std::string out;
    // The swap empties text_, so the next take() starts afresh.
    out.swap(text_);
    return out;
}

void OutputCapture::discard()
{
    // Without this flush, text still in the buffer would turn up in the next take().
    if (memory_) std::fflush(memory_);
    text_.clear();
}

// Objects of this type must end in the reverse order of their creation, as each puts back the
// backend it found.
EmptyBus::EmptyBus() : saved_(qd::usb::currentBackend())
{
    qd::usb::setBackend(std::make_shared<qd::usb::SimBackend>());
}

EmptyBus::~EmptyBus() { qd::usb::setBackend(saved_); }

// The caller must already have an empty bus in place, because select() runs the plug-in's real
// action on whatever backend is current.
DryRun selectOnEmptyBus(const PlugIn &plugIn, ABPersonRef person, CFStringRef identifier, OutputCapture *capture)
{
    DryRun result;
    long before = qd::usb::counters().portsObtained;
    if (capture) capture->discard();
    plugIn.select(person, identifier);
    // A rise in the count during this selection means the dial entry was reached: from 3 to 4 is
    // dialled, still 3 is refused. Earlier selections do not matter.
    result.dialled = qd::usb::counters().portsObtained > before;
    result.dialString = plugIn.dialString();
    if (capture) {
        result.output = capture->take();
        result.notes = selectionNotes(result.output);
    }
    return result;
}

DryRun selectOnEmptyBus(const PlugIn &plugIn, ABPersonRef person, CFStringRef identifier, bool capture)
{
    EmptyBus bus;
    qd::usb::resetTotals();
    // Declared after bus, so it is destroyed first: stdout returns to the real stream, then the
    // backend is restored.
    std::optional<OutputCapture> output;
    if (capture) output.emplace();
    // The conditional has a pointer type, so this calls the overload above and not this function
    // again.
    DryRun result = selectOnEmptyBus(plugIn, person, identifier, capture ? &*output : nullptr);
    qd::usb::resetTotals();
    return result;
}

}  // namespace qd::host

// The host's side of the plug-in: its bundle loaded, its module opened, its
// registration called, and its action offered and chosen on phone values.
#pragma once

#include "plugin/ABServices.h"
#include "settings/country.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace qd::usb {
class Backend;
}

namespace qd::host {

enum class LoadStatus { Loaded, NotLoadable, RegistrationFailed };

// A setting of the bundle that the plug-in refused at registration, from its
// "ERROR: " line there (which reaches standard output unchanged).
struct RefusedSetting {
    std::string key;    // "numberPrefix", "phoneCode", "phoneIDD", "phoneNDD", "nationalNumberLength",
                        // or "CountryISOCodes" for entries past those it reads
    std::string entry;  // the chosen entry's countryISO, as the line shows it; empty for the others
    std::string line;   // the plug-in's line without "ERROR: "
};

class PlugIn {
public:
    PlugIn() = default;
    PlugIn(const PlugIn &) = delete;
    PlugIn &operator=(const PlugIn &) = delete;
    ~PlugIn();

    // Opens the bundle, its executable, and calls ABActionRegisterCallbacks.
    LoadStatus load(const std::string &bundleDir, std::string *error);
    // The settings registration refused (the defaults or no prefix are used
    // in their place), in the order of its lines.
    const std::vector<RefusedSetting> &refusedSettings() const { return refused_; }

    // Whether the action applies to phone values.
    bool appliesToPhones() const;
    std::string title(ABPersonRef person, CFStringRef identifier) const;
    bool enabled(ABPersonRef person, CFStringRef identifier) const;
    void select(ABPersonRef person, CFStringRef identifier) const;
    // The dial string the plug-in stored at the latest selection.
    std::string dialString() const;
    // One of the dialling settings registration loaded ("countryISO",
    // "phoneCode", "phoneIDD", "phoneNDD", "numberPrefix"); empty when the
    // plug-in does not export it.
    std::string setting(const char *name) const;
    // The dialling settings, and the keys registration refused.
    DiallingRules rules() const;

private:
    void *module_ = nullptr;
    ABActionCallbacks *callbacks_ = nullptr;
    const char *dialNumCString_ = nullptr;
    std::vector<RefusedSetting> refused_;
};

// The refused settings named by registration's output.
std::vector<RefusedSetting> refusedSettingsIn(const std::string &registrationOutput);

// A contact holding phone values (number, label), as the host's records.
class Contact {
public:
    struct Value {
        std::string number;
        std::string label;
    };
    explicit Contact(const std::vector<Value> &phones);
    Contact(const Contact &) = delete;
    Contact &operator=(const Contact &) = delete;
    ~Contact();

    ABPersonRef person() const { return person_; }
    // The identifier of the nth phone value (0-based), not owned.
    CFStringRef identifier(size_t n) const { return ids_.at(n); }

private:
    ABPersonRef person_ = nullptr;
    std::vector<CFStringRef> ids_;
};

// While it lives, what the process writes to stdout (the C stream) is kept in
// memory instead, so that the plug-in's lines can be read back after each of
// many selections without a system call; realOut() is the stream stdout was.
class OutputCapture {
public:
    OutputCapture();
    ~OutputCapture();
    OutputCapture(const OutputCapture &) = delete;
    OutputCapture &operator=(const OutputCapture &) = delete;

    std::FILE *realOut() const { return real_; }
    // What was written since the last take() or discard().
    std::string take();
    void discard();

private:
    static ssize_t write(void *self, const char *data, size_t size);
    std::FILE *real_ = nullptr;
    std::FILE *memory_ = nullptr;
    std::string text_;
};

// An empty simulated bus in place of the backend in use, while it lives.
class EmptyBus {
public:
    EmptyBus();
    ~EmptyBus();
    EmptyBus(const EmptyBus &) = delete;
    EmptyBus &operator=(const EmptyBus &) = delete;

private:
    std::shared_ptr<qd::usb::Backend> saved_;
};

// What the selection did on an empty simulated bus, its output captured.
struct DryRun {
    std::string dialString;
    bool dialled = false;  // it went on to the dial entry (not refused)
    std::string output;    // what the plug-in printed
    // One sentence for each part of the number the plug-in left out, e.g.
    // extension "456" left out: it is not dialled (as for tel: links), or
    // letters "privat" left out: they are not dialled; only when the output
    // was captured.
    std::vector<std::string> notes;
};
// The notes of a selection's output (see DryRun::notes).
std::vector<std::string> selectionNotes(const std::string &output);
// Runs the selection on an empty simulated bus, capturing standard output
// when capture is set; the backend in use before is put back afterwards.
DryRun selectOnEmptyBus(const PlugIn &plugIn, ABPersonRef person, CFStringRef identifier, bool capture);
// The same on a bus and capture already in place, for many selections in a row.
DryRun selectOnEmptyBus(const PlugIn &plugIn, ABPersonRef person, CFStringRef identifier, OutputCapture *capture);

}  // namespace qd::host

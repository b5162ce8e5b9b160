// quilldial: the host program. It loads the Quilldial plug-in's bundle and
// offers its action on phone numbers from the command line, tel: URIs and
// vCard files, as a contacts application would.
#include "contact_commands.h"
#include "dial_report.h"
#include "options.h"
#include "phone_text.h"
#include "plugin_host.h"
#include "teluri.h"
#include "text.h"
#include "user_bundle.h"
#include "user_settings.h"

#include "qd/iousb.h"
#include "qd/libusb_backend.h"
#include "qd/phones.h"
#include "qd/sim.h"
#include "usb/IOUSBServices.h"
#include "usb/phone_id.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#ifndef QD_HOST_VERSION
// Must be a string literal, quotes included, when the build defines it, as it is printed with %s.
#define QD_HOST_VERSION "unknown"
#endif

using namespace qd::host;

namespace {

// Help lists these numbers for scripts, so a change here needs the same change in kHelp.
// kExitDialled must stay 0: besides success it is what the helpers return for "go on", and callers
// test it with "if (int rc = ...) return rc".
enum Exit {
    kExitDialled = 0,
    kExitUsage = 1,
    kExitBadInput = 2,
    kExitRegistration = 3,
    kExitNoPhone = 4,
    kExitDenied = 5,
    kExitDialFailed = 6,
    kExitRefused = 7,
    kExitNotLoadable = 8,
    kExitSystem = 9,
};

// Printed by itself after a usage error and in front of kHelp for --help, so it ends with a line
// break.
const char kUsage[] =
    "Usage: quilldial [OPTION]... dial NUMBER\n"
    "       quilldial [OPTION]... [dial] TEL-URI\n"
    "       quilldial [OPTION]... dial --contacts FILE.vcf NAME [N]\n"
    "       quilldial [OPTION]... contacts FILE.vcf\n"
    "       quilldial [OPTION]... phones\n"
    "       quilldial prefix set VALUE | prefix clear | prefix show\n";

// Begins with an empty line because it is printed straight after kUsage. The phone's USB id is
// joined in by the preprocessor, so QD_PHONE_ID_TEXT has to be a string literal.
const char kHelp[] = "\n"
                     "Dials a number on the USB desk phone (USB " QD_PHONE_ID_TEXT ") through the Quilldial\n"
                     "plug-in, the way a contacts application offers the plug-in's action.\n"
                     "\n"
                     "Commands:\n"
                     "  dial NUMBER        dial NUMBER as a contact holds it, e.g. \"+49 30 1234\"\n"
                     "  dial TEL-URI, TEL-URI\n"
                     "                     dial a tel: URI (RFC 3966) as a desktop's tel: handler\n"
                     "                     passes it; an extension or other parameter is not dialled\n"
                     "                     (standard error says so)\n"
                     "  dial --contacts FILE NAME [N]\n"
                     "                     dial the Nth phone number of the contact NAME in a vCard\n"
                     "                     file; without N its preferred voice number, else its first\n"
                     "                     voice number (fax, pager and modem numbers only when named);\n"
                     "                     NAME matches ignoring case and accents, the whole name\n"
                     "                     first, otherwise a part of exactly one contact's name\n"
                     "  contacts FILE      list every contact of a vCard file with its numbered phone\n"
                     "                     numbers, the action's title and what each number dials;\n"
                     "                     \"*\" marks the number dialled when no N is given\n"
                     "  phones             list the attached phones, their interfaces and pipes, and\n"
                     "                     whether this user may open them\n"
                     "  prefix set VALUE   dial VALUE before every number, e.g. 0 for an outside line\n"
                     "                     behind an office exchange: 1 to 6 characters of 0-9 * #\n"
                     "  prefix clear       dial no prefix\n"
                     "  prefix show        show the prefix in use\n"
                     "\n"
                     "Options:\n"
                     "  -n, --dry-run      run the action on an empty simulated bus: nothing is\n"
                     "                     dialled and no USB device is touched; show the dial string\n"
                     "      --simulate[=SCENARIO.json]\n"
                     "                     use the simulated phone (the default phone, or the devices\n"
                     "                     of a scenario file) instead of the phones attached here\n"
                     "  -t, --trace        show every USB request and answer on standard error\n"
                     "      --bundle DIR   load the plug-in from the bundle DIR\n"
                     "  -h, --help         show this help and exit\n"
                     "  -V, --version      show the version and exit\n"
                     "\n"
                     "The plug-in's own lines go to standard output, unchanged. The program's report\n"
                     "goes to standard error: the phone found, each command and reply, and one\n"
                     "closing line with the outcome.\n"
                     "\n"
                     "The dialling settings are those of the country of the locale (LC_ALL, then\n"
                     "LC_TELEPHONE, then LANG), e.g. LC_ALL=de_DE.UTF-8 for Germany.\n"
                     "\n"
                     "The plug-in bundle: the one --bundle names; otherwise the per-user bundle that\n"
                     "'prefix set' writes ($XDG_DATA_HOME/quilldial/Quilldial.bundle, by default\n"
                     "~/.local/share/quilldial/Quilldial.bundle) when it exists; otherwise the\n"
                     "installed bundle when the program runs from an install; otherwise the build's.\n"
                     "\n"
                     "Exit status:\n"
                     "  0  dialled, or the command did what was asked\n"
                     "  1  usage error\n"
                     "  2  bad input: a tel: URI, vCard file, contact name or number, prefix value\n"
                     "     or scenario file\n"
                     "  3  registration failed: the plug-in gave no callbacks record\n"
                     "  4  no phone attached\n"
                     "  5  permission denied on the phone\n"
                     "  6  dial failed (the closing line says at which command)\n"
                     "  7  number refused: too long to dial, or nothing to dial\n"
                     "  8  the plug-in bundle could not be loaded\n"
                     "  9  system error: USB unavailable, or a file could not be written\n";

// Returns the exit status so that callers can write "return usageError(...)". Standard output is
// flushed first to keep the two streams in order.
int usageError(const std::string &message)
{
    std::fflush(stdout);
    std::fprintf(stderr, "quilldial: %s\n%sTry 'quilldial --help' for more information.\n", message.c_str(),
                 kUsage);
    return kExitUsage;
}

// The bundle to load: --bundle, else the per-user copy, else the default.
std::string chooseBundle(const Options &o)
{
    // A bundle named by the user is taken without a check here; a bad one is reported when it is
    // loaded or read.
    if (!o.bundle.empty()) return o.bundle;
    std::string base = defaultBundleDir();
    if (!userBundleExists()) return base;
    std::string error;
    // A failed refresh is no reason to stop: the warning is said and the per-user copy is still
    // the one used, so the user's settings are not silently swapped for the default bundle's.
    if (!refreshUserBundle(base, &error)) say("warning: the per-user bundle could not be brought up to date: " + error);
    return userBundleDir();
}

// Chooses, loads and checks the plug-in, saying why on failure. The caller owns plugIn and may use
// it only when the result is 0.
int loadPlugIn(const Options &o, PlugIn *plugIn)
{
    std::string dir = chooseBundle(o);
    std::string error;
    switch (plugIn->load(dir, &error)) {
    case LoadStatus::Loaded: break;
    case LoadStatus::NotLoadable: say(error); return kExitNotLoadable;
    case LoadStatus::RegistrationFailed: say(error); return kExitRegistration;
    }
    // A setting the plug-in refused is a warning, not a failure; the dial goes on without stopping
    // for it.
    for (const RefusedSetting &refused : plugIn->refusedSettings()) say("warning: the bundle's " + refused.line);
    // A bundle that loads but whose action is meant for something other than phone numbers is of
    // no use here, so it ends with the same status as one that cannot be loaded.
    if (!plugIn->appliesToPhones()) {
        say("the plug-in's action does not apply to phone numbers; it is not offered");
        return kExitNotLoadable;
    }
    return kExitDialled;
}

// A scenario is read once before anything runs, so a bad file is refused
// first; its faults are planned only when the dial starts (makeBackend).
int checkScenario(const Options &o)
{
    // No scenario file was named, so there is nothing to check: the default simulated phone or
    // real USB needs no file.
    if (o.scenario.empty()) return kExitDialled;
    std::ifstream in(o.scenario, std::ios::binary);
    if (!in) {
        say(o.scenario + ": cannot read: " + std::strerror(errno));
        return kExitBadInput;
    }
    std::ostringstream text;
    text << in.rdbuf();
    std::string error;
    // The parsed result is thrown away; this call serves for its error text alone, and
    // makeBackend() reads the file again.
    if (!qd::usb::parseScenario(text.str(), &error)) {
        say(o.scenario + ": " + error);
        return kExitBadInput;
    }
    return kExitDialled;
}

// Gives one of three USB sources: the default simulated phone, a scenario file's devices, or the
// real bus through libusb. On a result other than 0 the reason has been said and *backend is not
// to be used.
int makeBackend(const Options &o, std::shared_ptr<qd::usb::Backend> *backend)
{
    std::string error;
    if (o.simulate && o.scenario.empty()) {
        *backend = qd::usb::makeDefaultPhoneBackend();
    } else if (o.simulate) {
        *backend = qd::usb::loadScenario(o.scenario, &error);
        // Needed even after checkScenario(), since this is a second read of the file and it may
        // have changed; commandPhones() comes here without that check at all.
        if (!*backend) {
            say(error);
            return kExitBadInput;
        }
    } else {
        *backend = qd::usb::makeLibusbBackend(&error);
        // Failing to start libusb is a system error, 9, and differs from finding no phone, which
        // is 4.
        if (!*backend) {
            say("cannot use USB: " + error);
            return kExitSystem;
        }
    }
    return kExitDialled;
}

void udevAdvice()
{
    say("to let the logged-in user open the phone, install the udev rule that comes with Quilldial:");
    say("  an install under /usr has it as /usr/lib/udev/rules.d/70-quilldial.rules; otherwise write it:");
    // The single quotes make the shell hand the rule to tee unchanged, so the rule's text must
    // hold no single quote. The doubled backslash prints as one, which continues the command on
    // the next line.
    say("  echo '" QD_PHONE_UDEV_RULE "' \\");
    say("    | sudo tee /etc/udev/rules.d/70-quilldial.rules");
    say("  then: sudo udevadm control --reload-rules && sudo udevadm trigger, and replug the phone");
}

// With a label this gives "+49 30 1234" (work), the number in quotes; without one the brackets are
// left out.
std::string describe(const std::string &number, const std::string &label)
{
    return "\"" + number + "\"" + (label.empty() ? "" : " (" + label + ")");
}

// The action offered on one phone value and chosen.
int dialValue(const Options &o, const std::string &number, const std::string &label)
{
    // Checks run from cheap to costly: scenario file, plug-in, the action's willingness, a trial
    // on an empty bus, and only then USB. A failure at one step keeps the later ones from
    // starting.
    if (int rc = checkScenario(o)) return rc;
    PlugIn plugIn;
    if (int rc = loadPlugIn(o, &plugIn)) return rc;
    // The plug-in is offered a contact with a single phone value, so its identifier is the one at
    // index 0. The same person and identifier are passed to each call below.
    Contact contact({{number, label}});
    CFStringRef id = contact.identifier(0);
    // The title comes from the bundle's tables: shown with its control characters escaped.
    std::string title = terminalText(plugIn.title(contact.person(), id));
    // Asked before the action is chosen, as a menu would grey out an action that is not enabled.
    if (!plugIn.enabled(contact.person(), id)) {
        say("number refused: the action \"" + title + "\" is not enabled on " + describe(number, label));
        return kExitRefused;
    }
    say("choosing \"" + title + "\" on " + describe(number, label));

    if (o.dryRun) {
        DryRun run = selectOnEmptyBus(plugIn, contact.person(), id, true);
        // Written by length, not as a C string, so the plug-in's output passes through unchanged
        // whatever bytes it holds.
        std::fwrite(run.output.data(), 1, run.output.size(), stdout);
        for (const std::string &note : run.notes)
            say(note);
        // Two refusals are told apart: the plug-in did not dial at all, or it went ahead with an
        // empty dial string. Both end with status 7.
        if (!run.dialled) {
            say("number refused by the plug-in");
            return kExitRefused;
        }
        if (run.dialString.empty()) {
            say("number refused: nothing to dial");
            return kExitRefused;
        }
        say("dry run: the plug-in would dial " + run.dialString + "; nothing was dialled");
        return kExitDialled;
    }

    // Learn the dial string first on an empty bus: a number the plug-in
    // refuses, or one with nothing to dial, never reaches the phone.
    DryRun first = selectOnEmptyBus(plugIn, contact.person(), id, true);
    for (const std::string &note : first.notes)
        say(note);
    // The trial's output is printed only on a refusal. Otherwise it is dropped, because the real
    // selection below runs the action again and its lines would appear twice.
    if (!first.dialled || first.dialString.empty()) {
        std::fwrite(first.output.data(), 1, first.output.size(), stdout);
        say(first.dialled ? "number refused: nothing to dial" : "number refused by the plug-in");
        return kExitRefused;
    }

    std::shared_ptr<qd::usb::Backend> backend;
    // Made after the trial has accepted the number, so a refused number ends without USB being
    // opened.
    if (int rc = makeBackend(o, &backend)) return rc;
    qd::usb::setBackend(backend);
    // The trial ran the same action, so the transcript and totals start afresh here and speak for
    // the real dial alone.
    qd::usb::clearTranscript();
    qd::usb::resetTotals();
    DialReport report(o.trace);
    // The sink holds a reference to the local report and is called while select() runs, so the
    // report lines appear as the dial proceeds. It must be taken away before report goes out of
    // scope.
    qd::usb::setTranscriptSink([&report](const qd::usb::TranscriptEntry &e) { report.onEntry(e); });
    plugIn.select(contact.person(), id);
    qd::usb::setTranscriptSink({});
    std::string dialString = plugIn.dialString();
    // Read after the action has returned and before the backend is taken away, so that it shows
    // what the plug-in itself still holds. A leftover gives a warning below and does not change
    // the exit status.
    qd::usb::Counters left = qd::usb::counters();
    qd::usb::setBackend(nullptr);
    // Drops this function's own share; the line before took back the one handed to the USB layer.
    backend.reset();

    if (!left.nothingLive()) say("warning: the plug-in left USB objects held (handles, objects, opens or ports)");
    Outcome outcome = report.outcome();
    // The advice comes before the closing line, so that the outcome stays the last line of the
    // report.
    if (outcome == Outcome::PermissionDenied) udevAdvice();
    say(report.closingLine(dialString));
    switch (outcome) {
    case Outcome::Dialled: return kExitDialled;
    case Outcome::NoPhone: return kExitNoPhone;
    case Outcome::PermissionDenied: return kExitDenied;
    case Outcome::Failed: break;
    }
    return kExitDialFailed;
}

int exitStatus(ContactsStatus status)
{
    switch (status) {
    case ContactsStatus::Done: return kExitDialled;
    case ContactsStatus::BadInput: return kExitBadInput;
    case ContactsStatus::WriteFailed: return kExitSystem;
    }
    // Reached only by a value outside the enumeration; it counts as a system error, not as
    // success.
    return kExitSystem;
}

int dialFromContacts(const Options &o)
{
    // args[0] is the word "dial", so NAME alone makes two and NAME with N makes three. The file
    // name comes from the option and is not counted.
    if (o.args.size() < 2 || o.args.size() > 3)
        return usageError("dial --contacts FILE needs a NAME and at most one number N");
    ChosenNumber chosen;
    // A null pointer means no N was given, which leaves the choice of number to chooseNumber().
    ContactsStatus status = chooseNumber(o.contactsFile, o.args[1], o.args.size() == 3 ? &o.args[2] : nullptr, &chosen);
    if (status != ContactsStatus::Done) return exitStatus(status);
    // Positions count from 0 inside the program and from 1 for the user, so position 1 is shown as
    // number 2.
    say("contact " + terminalText(chosen.contact) + ", number " + std::to_string(chosen.position + 1));
    // Names and notes here come from the vCard file, so control characters in them are escaped
    // before they reach the terminal.
    for (const std::string &note : chosen.phone.notes) say(terminalText(note));
    return dialValue(o, chosen.phone.number, chosen.phone.label);
}

// first is where the number stands in args: 0 when a tel: URI is itself the command, 1 when it
// follows "dial". For "dial 0301234" first is 1 and args holds 2 entries, so the count below fits.
int commandDial(const Options &o, size_t first)
{
    // Comes before the count, since NAME and N follow other rules than a single number.
    if (o.haveContacts) return dialFromContacts(o);
    if (o.args.size() != first + 1) return usageError("dial needs one NUMBER or TEL-URI");
    const std::string &arg = o.args[first];
    if (isTelUri(arg)) {
        TelNumber tel;
        std::string error;
        if (!parseTelUri(arg, &tel, &error)) {
            say(error);
            return kExitBadInput;
        }
        for (const std::string &note : tel.notes) say(note);
        // A tel: URI brings no label, so the report names the number alone.
        return dialValue(o, tel.number, "");
    }
    // Tested before the plug-in is loaded, so text in another encoding ends as bad input and is
    // not offered to the action.
    if (!validUtf8(arg)) {
        say("the number is not UTF-8 text");
        return kExitBadInput;
    }
    return dialValue(o, arg, "");
}

// Needs the plug-in for the titles and dial strings it lists, but makes no USB backend of its own.
int commandContacts(const Options &o)
{
    if (o.args.size() != 2) return usageError("contacts needs one FILE.vcf");
    PlugIn plugIn;
    if (int rc = loadPlugIn(o, &plugIn)) return rc;
    return exitStatus(listContacts(o.args[1], plugIn));
}

const char *transferName(std::uint8_t type)
{
    // The index is the USB transfer type, 0 to 3 in the order of the USB standard, so the names
    // must not be rearranged.
    static const char *names[] = {"control", "isochronous", "bulk", "interrupt"};
    return type < 4 ? names[type] : "unknown";
}

// Lists the phones without loading the plug-in, so it works even when the bundle is broken.
// --simulate applies here as it does to a dial.
int commandPhones(const Options &o)
{
    if (o.args.size() != 1) return usageError("phones takes no arguments");
    std::shared_ptr<qd::usb::Backend> backend;
    if (int rc = makeBackend(o, &backend)) return rc;
    qd::usb::Status status = 0;
    std::vector<qd::usb::PhoneReport> phones =
        qd::usb::listPhones(*backend, QD_PHONE_VENDOR_ID, QD_PHONE_PRODUCT_ID, &status);
    // The reports are read after the backend is released, so they must hold their own data and no
    // reference into it.
    backend.reset();
    // Looked at before the list: an empty list after a failed listing would otherwise be told as
    // "no phone attached".
    if (status != 0) {
        say("cannot list the USB devices: " + statusText(status));
        return kExitSystem;
    }
    if (phones.empty()) {
        say("no phone attached (looked for USB " QD_PHONE_ID_TEXT ")");
        return kExitNoPhone;
    }
    int openable = 0, denied = 0;
    for (const qd::usb::PhoneReport &p : phones) {
        std::string access;
        if (p.openStatus == 0) {
            ++openable;
            access = "this user may open it";
        } else if (p.openStatus == static_cast<qd::usb::Status>(kIOReturnNotPermitted)) {
            // Counted apart from other failures because the udev rule can help with this one
            // alone.
            ++denied;
            access = "this user may not open it: " + statusText(p.openStatus);
        } else {
            access = "it cannot be opened: " + statusText(p.openStatus);
        }
        std::printf("phone %04x:%04x on bus %03u, address %03u: %s\n", p.vendorId, p.productId, p.bus, p.address,
                    access.c_str());
        // Value 0 means an unconfigured device in USB, so the line is left out.
        if (p.configurationValue) std::printf("  configuration %u\n", p.configurationValue);
        for (const qd::usb::InterfaceReport &in : p.interfaces) {
            std::printf("  interface %u\n", in.interfaceNumber);
            for (const qd::usb::AltSettingReport &s : in.settings) {
                std::printf("    setting %u:%s\n", s.alternateSetting, s.pipes.empty() ? " no pipes" : "");
                for (const qd::usb::PipeReport &pipe : s.pipes) {
                    const qd::usb::EndpointInfo &e = pipe.endpoint;
                    std::printf("      pipe %u: %s %s, endpoint 0x%02x, max packet %u, interval %u\n", pipe.pipeRef,
                                transferName(e.transferType), e.direction() ? "IN" : "OUT", e.address,
                                e.maxPacketSize, e.interval);
                }
            }
        }
    }
    // One phone that can be opened is enough for success. With none, a single denied phone decides
    // for status 5 even if another failed otherwise: one denied and one in use gives the udev
    // advice.
    if (openable > 0) return kExitDialled;
    if (denied > 0) {
        udevAdvice();
        say("permission denied: this user may not open the phone");
        return kExitDenied;
    }
    say("no attached phone can be opened");
    return kExitDialFailed;
}

int commandPrefix(const Options &o)
{
    std::string sub = o.args.size() > 1 ? o.args[1] : "";
    // The per-user copy is passed over on purpose: set and clear name the bundle that copy is
    // based on, whereas show below goes through chooseBundle().
    std::string base = o.bundle.empty() ? defaultBundleDir() : o.bundle;
    std::string error;
    SettingsChange change;
    if (sub == "set" && o.args.size() == 3) {
        const std::string &value = o.args[2];
        // A bad value is bad input, 2, and is refused before any file is touched; a failed write
        // later is a system error, 9.
        if (!validPrefix(value, &error)) {
            say(error);
            return kExitBadInput;
        }
        // The change is given as a function applied to the user's settings, so the other settings
        // stay as they were. With --dry-run the same call fills change.dir for the message.
        if (!changeUserSettings(base, [&](UserSettings &s) { s.prefix = value; }, o.dryRun, &change, &error)) {
            say(error);
            return kExitSystem;
        }
        if (o.dryRun)
            std::printf("dry run: numberPrefix \"%s\" would be set in %s; nothing was written\n", value.c_str(),
                        change.dir.c_str());
        else
            std::printf("numberPrefix \"%s\" set in %s\n", value.c_str(), change.dir.c_str());
        return kExitDialled;
    }
    if (sub == "clear" && o.args.size() == 2) {
        std::string why;
        // An empty prefix keeps a prefix of the bundle itself out of the copy.
        bool baseHasPrefix = bundlePrefix(base, &why).has_value();
        // Empty and absent differ. If the base bundle has the prefix 0, removing the user's
        // setting would let that 0 show through, so an empty one is stored to override it; if the
        // base has none, the setting is simply removed.
        auto edit = [&](UserSettings &s) {
            if (baseHasPrefix) s.prefix = "";
            else s.prefix.reset();
        };
        if (!changeUserSettings(base, edit, o.dryRun, &change, &error)) {
            say(error);
            return kExitSystem;
        }
        // Clearing may leave the per-user bundle without a purpose, and change.removed then says
        // that it goes. The text is worded for both the real run and the dry run.
        std::string where = change.removed ? ": the per-user bundle " + change.dir + (o.dryRun ? " would be" : " is") +
                                                 " removed"
                                           : " in " + change.dir;
        if (o.dryRun)
            std::printf("dry run: numberPrefix would be cleared%s; nothing was written\n", where.c_str());
        else
            std::printf("numberPrefix cleared%s\n", where.c_str());
        return kExitDialled;
    }
    if (sub == "show" && o.args.size() == 2) {
        // Shows the bundle a dial would load, so the answer matches what is dialled. Like a dial,
        // this may first bring the per-user copy up to date.
        std::string dir = chooseBundle(o);
        std::optional<std::string> prefix = bundlePrefix(dir, &error);
        // Tested before the value, because a missing prefix is a normal answer and only the error
        // text tells a bundle that could not be read.
        if (!error.empty()) {
            say(error);
            return kExitNotLoadable;
        }
        // A prefix stored as empty by "clear" is printed as "", which tells it from no setting at
        // all.
        if (prefix)
            std::printf("numberPrefix \"%s\" (in %s)\n", prefix->c_str(), dir.c_str());
        else
            std::printf("no numberPrefix (in %s)\n", dir.c_str());
        return kExitDialled;
    }
    // Also reached by a known word with the wrong number of arguments, such as "set" without a
    // value.
    return usageError("prefix needs: set VALUE, clear or show");
}

}  // namespace

// Options are parsed first, then --help and --version are answered before a command is required,
// so both work alone. The rest picks the command by the first argument and returns its exit
// status.
int main(int argc, char **argv)
{
    Options o;
    std::string error;
    if (!parseOptions(argc, argv, &o, &error)) return usageError(error);
    if (o.help) {
        std::printf("%s%s", kUsage, kHelp);
        return kExitDialled;
    }
    if (o.version) {
        std::printf("quilldial %s\n", QD_HOST_VERSION);
        return kExitDialled;
    }
    // Must come before args[0] is read below.
    if (o.args.empty()) return usageError("no command given");
    const std::string &command = o.args[0];
    // Tested before the tel: URI case, so --contacts with a bare URI is a usage error and does not
    // enter the contact search.
    if (o.haveContacts && command != "dial") return usageError("--contacts belongs to the dial command");
    // A URI may stand without the word "dial", since a desktop's tel: handler passes it as the
    // sole argument.
    if (isTelUri(command)) return commandDial(o, 0);
    if (command == "dial") return commandDial(o, 1);
    if (command == "contacts") return commandContacts(o);
    if (command == "phones") return commandPhones(o);
    if (command == "prefix") return commandPrefix(o);
    if (command == "help") {
        std::printf("%s%s", kUsage, kHelp);
        return kExitDialled;
    }
    return usageError("unknown command \"" + command + "\"");
}

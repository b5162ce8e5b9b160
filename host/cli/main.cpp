// quilldial: the host program. It loads the Quilldial plug-in's bundle and
// offers its action on phone numbers from the command line, tel: URIs and
// vCard files, as a contacts application would.
#include "cli/options.h"
#include "common/text.h"
#include "contacts/contact_commands.h"
#include "contacts/teluri.h"
#include "desktop/dial_notices.h"
#include "desktop/notify.h"
#include "dial/dial_lock.h"
#include "dial/dial_report.h"
#include "dial/dial_request.h"
#include "dial/interrupt.h"
#include "dial/phone_choice.h"
#include "dial/plugin_host.h"
#include "phone_text.h"
#include "settings/country.h"
#include "settings/user_bundle.h"
#include "settings/user_settings.h"

#include "qd/iousb.h"
#include "qd/libusb_backend.h"
#include "qd/locale.h"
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
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#ifndef QD_HOST_VERSION
#define QD_HOST_VERSION "unknown"
#endif

using namespace qd::host;

namespace {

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
    kExitLockTimeout = 10,
};

// How long a dial waits for another to end.
const int kLockWaitSeconds = 60;
// The largest scenario file read.
const std::size_t kScenarioLimit = 1 << 20;

const char kUsage[] = "Usage: quilldial [OPTION]... dial NUMBER\n"
                      "       quilldial [OPTION]... [dial] TEL-URI\n"
                      "       quilldial [OPTION]... dial --contacts [FILE.vcf] NAME [N]\n"
                      "       quilldial [OPTION]... contacts [FILE.vcf]\n"
                      "       quilldial [OPTION]... phones\n"
                      "       quilldial prefix set VALUE | prefix clear | prefix show\n"
                      "       quilldial country set CC | country clear | country show | country list\n"
                      "       quilldial phone set PORT | phone clear | phone show\n";

const char kHelp[] = "\n"
                     "Dials a number on the USB desk phone (USB " QD_PHONE_ID_TEXT ") through the Quilldial\n"
                     "plug-in, the way a contacts application offers the plug-in's action.\n"
                     "\n"
                     "On the desktop: make it the handler of tel: links with\n"
                     "  xdg-mime default quilldial.desktop x-scheme-handler/tel\n"
                     "A click on a phone number then runs 'quilldial --notify TEL-URI': one desktop\n"
                     "notification shows the dial and then its outcome (dialled, no phone attached,\n"
                     "permission denied, number refused, dial failed and why). Settings of yours:\n"
                     "'country set CC' (the country whose dialling rules are used) and 'prefix set'.\n"
                     "\n"
                     "Commands:\n"
                     "  dial NUMBER        dial NUMBER as a contact holds it, e.g. \"+49 30 1234\"\n"
                     "  dial TEL-URI, TEL-URI\n"
                     "                     dial a tel: URI (RFC 3966) as a desktop's tel: handler\n"
                     "                     passes it; an extension or other parameter is not dialled\n"
                     "                     (standard error says so)\n"
                     "  dial --contacts [FILE] NAME [N]\n"
                     "                     dial the Nth phone number of the contact NAME in a vCard\n"
                     "                     file, or without FILE in the desktop's address books (an\n"
                     "                     existing file or a name ending in .vcf is a FILE); without\n"
                     "                     N its preferred voice number, else its first\n"
                     "                     voice number (fax, pager and modem numbers only when named);\n"
                     "                     NAME matches ignoring case and accents, the whole name\n"
                     "                     first, otherwise a part of exactly one contact's name\n"
                     "  contacts [FILE]    list every contact of a vCard file, or without FILE of\n"
                     "                     every address book of the desktop, with its numbered phone\n"
                     "                     numbers, the action's title and what each number dials;\n"
                     "                     \"*\" marks the number dialled when no N is given\n"
                     "  phones             list the attached phones, their interfaces and pipes, and\n"
                     "                     whether this user may open them\n"
                     "  prefix set VALUE   dial VALUE before every number, e.g. 0 for an outside line\n"
                     "                     behind an office exchange: 1 to 6 characters of 0-9 * #\n"
                     "  prefix clear       dial no prefix\n"
                     "  prefix show        show the prefix in use\n"
                     "  country set CC     use the dialling rules of the country CC (an ISO code of\n"
                     "                     the country table, e.g. DE) whatever the locale says\n"
                     "  country clear      use the locale's country again\n"
                     "  country show       show whose rules are used, and why\n"
                     "  country list       list the codes of the country table\n"
                     "  phone set PORT     dial only on the phone at the USB port PORT as 'phones'\n"
                     "                     shows it (e.g. 1-4.2), or bus:address (e.g. 1:5)\n"
                     "  phone clear        let every attached phone dial\n"
                     "  phone show         show the phone chosen\n"
                     "\n"
                     "Options:\n"
                     "  -n, --dry-run      run the action on an empty simulated bus: nothing is\n"
                     "                     dialled and no USB device is touched; show the dial string\n"
                     "      --simulate[=SCENARIO.json]\n"
                     "                     use the simulated phone (the default phone, or the devices\n"
                     "                     of a scenario file) instead of the phones attached here\n"
                     "  -t, --trace        show every USB request and answer on standard error\n"
                     "      --notify       show the dial and its outcome as a desktop notification\n"
                     "                     (the desktop entry passes it); without a session bus or\n"
                     "                     notification service the outcome is on standard error only\n"
                     "      --country CC   use the rules of the country CC for this run\n"
                     "      --phone PORT   dial only on the phone at PORT for this run\n"
                     "      --bundle DIR   load the plug-in from the bundle DIR\n"
                     "  -h, --help         show this help and exit\n"
                     "  -V, --version      show the version and exit\n"
                     "\n"
                     "The plug-in's own lines go to standard output, unchanged. The program's report\n"
                     "goes to standard error: the phone found, each command and reply, and one\n"
                     "closing line with the outcome. A typed number or tel: link names its contact\n"
                     "when the desktop's address books answer within 300 ms\n"
                     "(QUILLDIAL_LOOKUP_TIMEOUT_MS sets another time).\n"
                     "\n"
                     "The dialling rules are those of the country --country names, else of the one\n"
                     "'country set' keeps, else of the country of the locale (LC_ALL, then\n"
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
                     "  9  system error: USB or the desktop's address books unavailable, the devices\n"
                     "     could not be listed, or a file could not be written\n"
                     " 10  not dialled: another dial was still going on after 60 seconds, or another\n"
                     "     quilldial was still writing the per-user settings after 10 seconds\n"
                     " 129, 130, 143  interrupted by SIGHUP, SIGINT or SIGTERM: the dial stops at\n"
                     "     the next USB request; a second signal ends the program at once\n";

int usageError(const std::string &message)
{
    say(message);
    std::fprintf(stderr, "%sTry 'quilldial --help' for more information.\n", kUsage);
    return kExitUsage;
}

// What one run of the program keeps: the settings, read once, and the
// notifier of --notify.
struct Session {
    UserSettings settings;
    std::unique_ptr<Notifier> notifier;
    bool noticeShown = false;
    bool silenceTold = false;
    std::string scenarioText;  // the --simulate file, read once
};
Session session;

void notice(const Notice &n)
{
    if (!session.notifier) return;
    session.notifier->show(n);
    session.noticeShown = true;
    std::string why = session.notifier->silentBecause();
    if (!why.empty() && !session.silenceTold) {
        session.silenceTold = true;
        say("no desktop notification: " + why);
    }
}

// The bundle to load: --bundle, else the per-user copy, else the default.
// The copy is brought up to date first, then looked for under reading, which
// the caller holds while it reads the bundle. Empty, with the line said, when
// a writer kept the copy too long.
std::string chooseBundle(const Options &o, SettingsReadLock *reading)
{
    if (!o.bundle.empty()) return o.bundle;
    std::string base = defaultBundleDir(), error;
    if (userBundleExists() && !refreshUserBundle(base, &error))
        say("warning: the per-user bundle could not be brought up to date: " + error);
    bool busy = false;
    if (!reading->take(&error, &busy)) {
        if (busy) {
            say(error);
            return "";
        }
        say("warning: " + error);
    }
    return userBundleExists() ? userBundleDir() : base;
}

// Loads the plug-in with the user's country: the locale's country that
// registration reads is the one chooseCountry() gives. reading, when given,
// stays held for the caller's further reads of the bundle (its title).
int loadPlugIn(const Options &o, PlugIn *plugIn, CountryChoice *country = nullptr, SettingsReadLock *reading = nullptr)
{
    SettingsReadLock own;
    std::string dir = chooseBundle(o, reading ? reading : &own);
    if (dir.empty()) return kExitLockTimeout;
    std::string error;
    std::vector<std::string> codes;
    CountryChoice choice;
    if (countryCodes(dir, &codes, &error)) {
        if (!chooseCountry(codes, o.country, session.settings.country, &choice, &error)) {
            say(error);
            return kExitBadInput;
        }
        if (!choice.warning.empty()) say("warning: " + choice.warning);
        qd::setLocaleCountry(choice.chosen ? choice.code : "");
    }
    if (country) *country = choice;
    switch (plugIn->load(dir, &error)) {
    case LoadStatus::Loaded: break;
    case LoadStatus::NotLoadable: say(error); return kExitNotLoadable;
    case LoadStatus::RegistrationFailed: say(error); return kExitRegistration;
    }
    for (const RefusedSetting &refused : plugIn->refusedSettings())
        say("warning: the bundle's " + refused.line);
    if (!plugIn->appliesToPhones()) {
        say("the plug-in's action does not apply to phone numbers; it is not offered");
        return kExitNotLoadable;
    }
    return kExitDialled;
}

// "country DE, from LC_ALL=de_DE.UTF-8: calling code 49, international prefix 00, national prefix 0"
std::string countryLine(const CountryChoice &c, const PlugIn &plugIn)
{
    // A value the bundle gave and registration refused is marked: the default stands in.
    auto value = [&](const char *key, const char *what) {
        std::string v = std::string(what) + " " + plugIn.setting(key);
        for (const RefusedSetting &r : plugIn.refusedSettings())
            if (r.key == key) v += " (the bundle's value was refused)";
        return v;
    };
    std::string rules = value("phoneCode", "calling code") + ", " + value("phoneIDD", "international prefix") + ", " +
                        value("phoneNDD", "national prefix");
    // The table's codes and the locale's value may hold control characters: shown escaped.
    if (c.inTable) return terminalText("country " + plugIn.setting("countryISO") + ", from " + c.source + ": " + rules);
    std::string why = c.code.empty() ? c.source + " names no country"
                                     : "no entry for " + c.code + " (from " + c.source + ") in the country table";
    return terminalText("no country: " + why + "; the default rules are used: " + rules);
}

// A scenario is read once, before anything runs, so a bad file is refused
// first; its faults are planned only when the dial starts (makeBackend).
int checkScenario(const Options &o)
{
    if (o.scenario.empty()) return kExitDialled;
    std::ifstream in(o.scenario, std::ios::binary);
    if (!in) {
        say(o.scenario + ": cannot read: " + std::strerror(errno));
        return kExitBadInput;
    }
    std::string text(kScenarioLimit + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > kScenarioLimit) {
        say(o.scenario + ": too large for a scenario (over " + std::to_string(kScenarioLimit >> 20) + " MiB)");
        return kExitBadInput;
    }
    std::string error;
    if (!qd::usb::parseScenario(text, &error)) {
        say(o.scenario + ": " + error);
        return kExitBadInput;
    }
    session.scenarioText = text;
    return kExitDialled;
}

int makeBackend(const Options &o, std::shared_ptr<qd::usb::Backend> *backend)
{
    std::string error;
    if (o.simulate && o.scenario.empty()) {
        *backend = qd::usb::makeDefaultPhoneBackend();
    } else if (o.simulate) {
        if (int rc = checkScenario(o)) return rc;
        *backend = qd::usb::loadScenarioFromString(session.scenarioText, &error);
        if (!*backend) {
            say(o.scenario + ": " + error);
            return kExitBadInput;
        }
    } else {
        *backend = qd::usb::makeLibusbBackend(&error);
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
    say("  echo '" QD_PHONE_UDEV_RULE "' \\");
    say("    | sudo tee /etc/udev/rules.d/70-quilldial.rules");
    say("  then: sudo udevadm control --reload-rules && sudo udevadm trigger, and replug the phone");
}

std::string describe(const std::string &number, const std::string &label)
{
    return "\"" + number + "\"" + (label.empty() ? "" : " (" + label + ")");
}

int signalExit(int signal) { return 128 + signal; }

// The one phone to dial: --phone, else the per-user setting; none when neither.
int choosePhone(const Options &o, std::optional<PhoneChoice> *phone)
{
    std::string error;
    if (!o.phone.empty()) {
        *phone = parsePhoneChoice(o.phone, &error);
        if (!*phone) {
            say(error);
            return kExitBadInput;
        }
    } else if (session.settings.phone) {
        *phone = parsePhoneChoice(*session.settings.phone, &error);
        if (!*phone) say("warning: your phone setting is passed over: " + error);
    }
    return kExitDialled;
}

// The ports of the attached phones, for a choice that matches none: "1-1, 1-2".
std::string attachedPhones(qd::usb::Backend &backend)
{
    std::vector<std::shared_ptr<qd::usb::Device>> all;
    std::string out;
    if (backend.devices(&all) != 0) return out;
    for (const auto &d : all) {
        if (!d || d->vendorId() != QD_PHONE_VENDOR_ID || d->productId() != QD_PHONE_PRODUCT_ID) continue;
        char at[16];
        std::snprintf(at, sizeof at, "%u:%u", d->busNumber(), d->deviceAddress());
        out += (out.empty() ? "" : ", ") + (d->portPath().empty() ? std::string(at) : d->portPath());
    }
    return out;
}

// The last line of what the plug-in printed, without its line end.
std::string lastLineOf(const std::string &output)
{
    size_t end = output.find_last_not_of("\r\n");
    if (end == std::string::npos) return "";
    size_t begin = output.find_last_of("\r\n", end);
    begin = begin == std::string::npos ? 0 : begin + 1;
    return output.substr(begin, end + 1 - begin);
}

// The action offered on one phone value and chosen.
int dialValue(const Options &o, const DialRequest &asked)
{
    DialRequest request = asked;  // its notes grow by the plug-in's
    for (const std::string &note : request.notes)
        say(terminalText(note));
    if (int rc = checkScenario(o)) return rc;
    PlugIn plugIn;
    CountryChoice country;
    SettingsReadLock reading;
    if (int rc = loadPlugIn(o, &plugIn, &country, &reading)) return rc;
    const std::string &number = request.number;
    Contact contact({{number, request.label}});
    CFStringRef id = contact.identifier(0);
    // The title comes from the bundle's tables: shown with its control characters escaped.
    std::string title = terminalText(plugIn.title(contact.person(), id));
    reading.release();
    const bool notify = !o.dryRun;
    // why: "by the plug-in" (whose own line, the last of output, says why), or
    // ": " and the reason.
    auto refuse = [&](const std::string &why, const std::string &output = "") {
        say("number refused" + (why[0] == ':' ? why : " " + why));
        std::string plugInLine = terminalText(lastLineOf(output));
        if (notify)
            notice(refusedNotice(request, why[0] == ':'        ? why.substr(2)
                                          : plugInLine.empty() ? "the plug-in refused it"
                                                               : plugInLine));
        return kExitRefused;
    };
    if (!plugIn.enabled(contact.person(), id))
        return refuse(": the action \"" + title + "\" is not enabled on " + describe(number, request.label));
    say("choosing \"" + title + "\" on " + describe(number, request.label));
    const std::string defaults = defaultsNote(country);
    std::optional<PhoneChoice> phone;
    if (int rc = choosePhone(o, &phone)) return rc;

    if (o.dryRun) {
        DryRun run = selectOnEmptyBus(plugIn, contact.person(), id, true);
        std::fwrite(run.output.data(), 1, run.output.size(), stdout);
        for (const std::string &note : run.notes)
            say(note);
        if (!run.dialled) return refuse("by the plug-in", run.output);
        if (run.dialString.empty()) return refuse(": nothing to dial");
        say(countryLine(country, plugIn));
        say("dry run: the plug-in would dial " + run.dialString + "; nothing was dialled");
        return kExitDialled;
    }

    // Learn the dial string first on an empty bus: a number the plug-in
    // refuses, or one with nothing to dial, never reaches the phone.
    DryRun first = selectOnEmptyBus(plugIn, contact.person(), id, true);
    // Stopped by a signal before the dial: nothing is dialled.
    auto stopped = [&](const std::string &when) {
        DialReport report(false);
        report.interrupted(interruptSignal());
        std::string line = report.closingLine(first.dialString) + when;
        say(line);
        notice(outcomeNotice(Outcome::Interrupted, request, line, ""));
        return signalExit(interruptSignal());
    };
    // A signal already: the platform failed that selection's lookup.
    if (interruptSignal()) return stopped("");
    for (const std::string &note : first.notes)
        say(note);
    request.notes.insert(request.notes.end(), first.notes.begin(), first.notes.end());
    if (!first.dialled || first.dialString.empty()) {
        std::fwrite(first.output.data(), 1, first.output.size(), stdout);
        return refuse(first.dialled ? ": nothing to dial" : "by the plug-in", first.output);
    }

    // One dial at a time: wait for another to end.
    DialLock lock;
    std::string lockPath = dialLockPath(), error;
    if (lockPath.empty()) {
        say("warning: no place for the dial lock (neither XDG_RUNTIME_DIR nor HOME is set): dialling without it");
    } else {
        auto waiting = [&] {
            say("another dial is still going on; waiting for it to end (at most " + std::to_string(kLockWaitSeconds) +
                " s)");
            notice(waitingNotice(request, kLockWaitSeconds));
        };
        switch (lock.take(
            lockPath, std::chrono::seconds(kLockWaitSeconds), waiting, [] { return interruptSignal() != 0; }, &error)) {
        case DialLock::Result::Taken: break;
        case DialLock::Result::Failed: say("warning: " + error + ": dialling without the lock"); break;
        case DialLock::Result::TimedOut:
            say("not dialled: another dial was still going on after " + std::to_string(kLockWaitSeconds) + " s");
            notice(lockTimeoutNotice(request, kLockWaitSeconds));
            return kExitLockTimeout;
        case DialLock::Result::Stopped: return stopped(" (while waiting for another dial)");
        }
    }
    // Whose rules made the dial string: the defaults, or the locale's country.
    const std::string rules = defaults.empty() ? localeNote(country) : defaults;
    notice(startingNotice(request, first.dialString, rules));

    std::shared_ptr<qd::usb::Backend> backend;
    if (int rc = makeBackend(o, &backend)) {
        notice(errorNotice(lastSaid()));
        return rc;
    }
    qd::usb::setBackend(backend);
    qd::usb::clearTranscript();
    qd::usb::resetTotals();
    if (phone)
        qd::usb::setDeviceFilter([chosen = *phone](const qd::usb::Device &d) {
            return isChosenPhone(chosen, d.portPath(), d.busNumber(), d.deviceAddress());
        });
    DialReport report(o.trace);
    qd::usb::setTranscriptSink([&report](const qd::usb::TranscriptEntry &e) { report.onEntry(e); });
    plugIn.select(contact.person(), id);
    qd::usb::setTranscriptSink({});
    if (int signal = interruptSignal()) report.interrupted(signal);
    std::string dialString = plugIn.dialString();
    qd::usb::Counters left = qd::usb::counters();
    if (left.lookupFailure != 0 && left.lookupFailure != static_cast<qd::usb::Status>(kIOReturnAborted))
        report.listingFailed(left.lookupFailure);
    qd::usb::setDeviceFilter({});
    std::string others = phone ? attachedPhones(*backend) : "";
    qd::usb::setBackend(nullptr);
    backend.reset();
    lock.release();

    if (!left.nothingLive()) say("warning: the plug-in left USB objects held (handles, objects, opens or ports)");
    Outcome outcome = report.outcome();
    if (outcome == Outcome::PermissionDenied) udevAdvice();
    std::string line = report.closingLine(dialString);
    if (phone && outcome == Outcome::NoPhone)
        line = "no phone at USB port " + phone->text + " (" +
               (others.empty() ? "no other phone is attached" : "phones attached at: " + others) + ")";
    if (!defaults.empty() && outcome == Outcome::Dialled) line += " (" + defaults + ")";
    say(line);
    notice(outcomeNotice(outcome, request, line, outcome == Outcome::Dialled ? localeNote(country) : defaults));
    switch (outcome) {
    case Outcome::Dialled: return kExitDialled;
    case Outcome::NoPhone: return kExitNoPhone;
    case Outcome::PermissionDenied: return kExitDenied;
    case Outcome::ListingFailed: return kExitSystem;
    case Outcome::Interrupted: return signalExit(interruptSignal());
    case Outcome::Busy:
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
    case ContactsStatus::NoAddressBook: return kExitSystem;
    }
    return kExitSystem;
}

int dialFromContacts(const Options &o)
{
    // --contacts FILE NAME [N], or --contacts NAME [N] from the address books.
    const bool file = namesVCardFile(o.contactsFile);
    const size_t named = file ? 1 : 0;
    if (o.args.size() < 1 + named || o.args.size() > 2 + named)
        return usageError(file ? "dial --contacts FILE needs a NAME and at most one number N"
                               : "dial --contacts NAME takes at most one number N");
    const std::string &name = file ? o.args[1] : o.contactsFile;
    const std::string *position = o.args.size() == 2 + named ? &o.args.back() : nullptr;
    ChosenNumber chosen;
    ContactsStatus status = chooseNumber(file ? o.contactsFile : "", name, position, &chosen);
    if (status != ContactsStatus::Done) return exitStatus(status);
    say("contact " + terminalText(chosen.contact) + ", number " + std::to_string(chosen.position + 1));
    return dialValue(o, DialRequest{chosen.phone.number, chosen.phone.label, chosen.contact, chosen.phone.notes});
}

int commandDial(const Options &o, size_t first)
{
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
        std::string name = sayContactOfNumber(tel.number);
        return dialValue(o, DialRequest{tel.number, "", name, tel.notes});
    }
    if (!validUtf8(arg)) {
        say("the number is not UTF-8 text");
        return kExitBadInput;
    }
    std::string name = sayContactOfNumber(arg);
    return dialValue(o, DialRequest{arg, "", name, {}});
}

int commandContacts(const Options &o)
{
    if (o.args.size() > 2) return usageError("contacts takes at most one FILE.vcf");
    PlugIn plugIn;
    if (int rc = loadPlugIn(o, &plugIn)) return rc;
    return exitStatus(listContacts(o.args.size() == 2 ? o.args[1] : "", plugIn));
}

const char *transferName(std::uint8_t type)
{
    static const char *names[] = {"control", "isochronous", "bulk", "interrupt"};
    return type < 4 ? names[type] : "unknown";
}

int commandPhones(const Options &o)
{
    if (o.args.size() != 1) return usageError("phones takes no arguments");
    std::shared_ptr<qd::usb::Backend> backend;
    if (int rc = makeBackend(o, &backend)) return rc;
    qd::usb::Status status = 0;
    if (o.trace)
        qd::usb::setTranscriptSink([](const qd::usb::TranscriptEntry &e) { say(qd::usb::formatEntry(e), false); });
    std::vector<qd::usb::PhoneReport> phones =
        qd::usb::listPhones(*backend, QD_PHONE_VENDOR_ID, QD_PHONE_PRODUCT_ID, &status);
    qd::usb::setTranscriptSink({});
    backend.reset();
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
            ++denied;
            access = "this user may not open it: " + statusText(p.openStatus);
        } else {
            access = "it cannot be opened: " + statusText(p.openStatus);
        }
        std::printf("phone %04x:%04x on bus %03u, address %03u%s: %s\n", p.vendorId, p.productId, p.bus, p.address,
                    p.port.empty() ? "" : (", port " + p.port).c_str(), access.c_str());
        if (p.configurationValue) std::printf("  configuration %u\n", p.configurationValue);
        for (const qd::usb::InterfaceReport &in : p.interfaces) {
            std::printf("  interface %u\n", in.interfaceNumber);
            for (const qd::usb::AltSettingReport &s : in.settings) {
                std::printf("    setting %u:%s\n", s.alternateSetting, s.pipes.empty() ? " no pipes" : "");
                for (const qd::usb::PipeReport &pipe : s.pipes) {
                    const qd::usb::EndpointInfo &e = pipe.endpoint;
                    std::printf("      pipe %u: %s %s, endpoint 0x%02x, max packet %u, interval %u\n", pipe.pipeRef,
                                transferName(e.transferType), e.direction() ? "IN" : "OUT", e.address, e.maxPacketSize,
                                e.interval);
                }
            }
        }
    }
    if (openable > 0) return kExitDialled;
    if (denied > 0) {
        udevAdvice();
        say("permission denied: this user may not open the phone");
        return kExitDenied;
    }
    say("no attached phone can be opened");
    return kExitDialFailed;
}

// Applies edit to the per-user settings of base (nothing is written in a dry
// run); says why and gives false when they cannot be changed.
bool applySettings(const std::string &base, const std::function<void(UserSettings &)> &edit, bool dryRun,
                   SettingsChange *change)
{
    std::string error;
    if (changeUserSettings(base, edit, dryRun, change, &error)) return true;
    say(error);
    return false;
}

// The line after a settings command: what was done, or in a dry run what
// would have been.
void sayChanged(bool dryRun, const std::string &done, const std::string &wouldBe)
{
    if (dryRun)
        std::printf("dry run: %s; nothing was written\n", wouldBe.c_str());
    else
        std::printf("%s\n", done.c_str());
}

int commandPrefix(const Options &o)
{
    std::string sub = o.args.size() > 1 ? o.args[1] : "";
    std::string base = o.bundle.empty() ? defaultBundleDir() : o.bundle;
    std::string error;
    SettingsChange change;
    if (sub == "set" && o.args.size() == 3) {
        const std::string &value = o.args[2];
        if (!validPrefix(value, &error)) {
            say(error);
            return kExitBadInput;
        }
        if (!applySettings(
                base, [&](UserSettings &s) { s.prefix = value; }, o.dryRun, &change))
            return kExitSystem;
        sayChanged(o.dryRun, "numberPrefix \"" + value + "\" set in " + change.dir,
                   "numberPrefix \"" + value + "\" would be set in " + change.dir);
        return kExitDialled;
    }
    if (sub == "clear" && o.args.size() == 2) {
        std::string why;
        // An empty prefix keeps a prefix of the bundle itself out of the copy.
        bool baseHasPrefix = bundlePrefix(base, &why).has_value();
        auto edit = [&](UserSettings &s) {
            if (baseHasPrefix)
                s.prefix = "";
            else
                s.prefix.reset();
        };
        if (!applySettings(base, edit, o.dryRun, &change)) return kExitSystem;
        std::string where = change.removed
                                ? ": the per-user bundle " + change.dir + (o.dryRun ? " would be" : " is") + " removed"
                                : " in " + change.dir;
        sayChanged(o.dryRun, "numberPrefix cleared" + where, "numberPrefix would be cleared" + where);
        return kExitDialled;
    }
    if (sub == "show" && o.args.size() == 2) {
        SettingsReadLock reading;
        std::string dir = chooseBundle(o, &reading);
        if (dir.empty()) return kExitLockTimeout;
        std::optional<std::string> prefix = bundlePrefix(dir, &error);
        if (!error.empty()) {
            say(error);
            return kExitNotLoadable;
        }
        if (prefix)
            std::printf("numberPrefix \"%s\" (in %s)\n", terminalText(*prefix).c_str(), dir.c_str());
        else
            std::printf("no numberPrefix (in %s)\n", dir.c_str());
        return kExitDialled;
    }
    return usageError("prefix needs: set VALUE, clear or show");
}

int commandCountry(const Options &o)
{
    std::string sub = o.args.size() > 1 ? o.args[1] : "";
    std::string base = o.bundle.empty() ? defaultBundleDir() : o.bundle;
    std::string error;
    if ((sub == "set" && o.args.size() == 3) || (sub == "list" && o.args.size() == 2)) {
        std::vector<std::string> codes;
        if (!countryCodes(base, &codes, &error)) {
            say(error);
            return kExitNotLoadable;
        }
        if (sub == "list") {
            for (const std::string &c : codes)
                std::printf("%s\n", c.c_str());
            return kExitDialled;
        }
        std::optional<std::string> found = findCountry(codes, o.args[2]);
        if (!found) {
            say("country \"" + o.args[2] +
                "\" refused: the country table has no such code ('quilldial country list' lists them)");
            return kExitBadInput;
        }
        SettingsChange change;
        if (!applySettings(
                base, [&](UserSettings &s) { s.country = *found; }, o.dryRun, &change))
            return kExitSystem;
        sayChanged(o.dryRun, "country " + *found + " set in " + change.dir,
                   "country " + *found + " would be set in " + change.dir);
        return kExitDialled;
    }
    if (sub == "clear" && o.args.size() == 2) {
        SettingsChange change;
        if (!applySettings(
                base, [](UserSettings &s) { s.country.reset(); }, o.dryRun, &change))
            return kExitSystem;
        std::string then = "the locale's country is used";
        sayChanged(o.dryRun, "country setting cleared: " + then,
                   "the country setting would be cleared (then " + then + ")");
        return kExitDialled;
    }
    if (sub == "show" && o.args.size() == 2) {
        PlugIn plugIn;
        CountryChoice country;
        if (int rc = loadPlugIn(o, &plugIn, &country)) return rc;
        std::printf("%s\n", countryLine(country, plugIn).c_str());
        if (!country.inTable) std::printf("set your country with 'quilldial country set CC'\n");
        return kExitDialled;
    }
    return usageError("country needs: set CC, clear, show or list");
}

int commandPhone(const Options &o)
{
    std::string sub = o.args.size() > 1 ? o.args[1] : "";
    std::string base = o.bundle.empty() ? defaultBundleDir() : o.bundle;
    std::string error;
    SettingsChange change;
    if (sub == "set" && o.args.size() == 3) {
        const std::string &port = o.args[2];
        if (!parsePhoneChoice(port, &error)) {
            say(error);
            return kExitBadInput;
        }
        if (!applySettings(
                base, [&](UserSettings &s) { s.phone = port; }, o.dryRun, &change))
            return kExitSystem;
        sayChanged(o.dryRun, "phone " + port + " set in " + change.dir + ": only that phone dials",
                   "phone " + port + " would be set in " + change.dir);
        return kExitDialled;
    }
    if (sub == "clear" && o.args.size() == 2) {
        if (!applySettings(
                base, [](UserSettings &s) { s.phone.reset(); }, o.dryRun, &change))
            return kExitSystem;
        sayChanged(o.dryRun, "phone setting cleared: every attached phone dials", "the phone setting would be cleared");
        return kExitDialled;
    }
    if (sub == "show" && o.args.size() == 2) {
        if (!o.phone.empty())
            std::printf("phone %s, from --phone: only that phone dials\n", terminalText(o.phone).c_str());
        else if (session.settings.phone)
            std::printf("phone %s, from your setting ('quilldial phone set'): only that phone dials\n",
                        terminalText(*session.settings.phone).c_str());
        else
            std::printf("no phone chosen: every attached phone dials\n");
        return kExitDialled;
    }
    return usageError("phone needs: set PORT, clear or show");
}

// Whether an option is used by the command; a run refuses one it would ignore.
int refuseUnused(const Options &o, const std::string &command)
{
    const bool dials = command == "dial" || isTelUri(command);
    const bool registers = dials || command == "contacts" ||
                           (command == "country" && o.args.size() > 1 && o.args[1] == "show");
    if (!o.country.empty() && !registers) return usageError("--country applies to dial, contacts and country show");
    if (o.notify && !dials) return usageError("--notify applies to dial");
    if (!o.phone.empty() && !dials && !(command == "phone" && o.args.size() > 1 && o.args[1] == "show"))
        return usageError("--phone applies to dial and phone show");
    if (o.dryRun && command == "phones")
        return usageError("phones has no dry run: it only lists the phones, opening each one briefly");
    return kExitDialled;
}

int run(const Options &o)
{
    if (o.help) {
        std::printf("%s%s", kUsage, kHelp);
        return kExitDialled;
    }
    if (o.version) {
        std::printf("quilldial %s\n", QD_HOST_VERSION);
        return kExitDialled;
    }
    if (o.args.empty()) return usageError("no command given");
    const std::string &command = o.args[0];
    if (o.haveContacts && command != "dial") return usageError("--contacts belongs to the dial command");
    if (int rc = refuseUnused(o, command)) return rc;
    std::string error;
    bool busy = false;
    if (!readUserSettings(&session.settings, &error, &busy)) {
        if (busy) {
            say(error);
            return kExitLockTimeout;
        }
        say("warning: the per-user settings cannot be read: " + error);
    }
    if (isTelUri(command)) return commandDial(o, 0);
    if (command == "dial") return commandDial(o, 1);
    if (command == "contacts") return commandContacts(o);
    if (command == "phones") return commandPhones(o);
    if (command == "prefix") return commandPrefix(o);
    if (command == "country") return commandCountry(o);
    if (command == "phone") return commandPhone(o);
    if (command == "help") {
        std::printf("%s%s", kUsage, kHelp);
        return kExitDialled;
    }
    return usageError("unknown command \"" + terminalText(command) + "\"");
}

}  // namespace

int main(int argc, char **argv)
{
    watchOutput();
    catchInterrupts(qd::usb::requestAbort);
    Options o;
    std::string error;
    int rc = kExitDialled;
    if (!parseOptions(argc, argv, &o, &error)) {
        rc = usageError(error);
    } else {
        if (o.notify) session.notifier = makeDesktopNotifier(sessionBusAddress());
        rc = run(o);
    }
    // Whatever ended the run before a dial could tell of it, it is shown;
    // its last line stays the last.
    if (o.notify && rc != kExitDialled && !session.noticeShown) {
        if (!session.notifier) session.notifier = makeDesktopNotifier(sessionBusAddress());
        session.notifier->show(errorNotice(lastSaid()));
    }
    return rc;
}

// The commands that offer the plug-in's action: dial (a typed number, a tel:
// URI, a contact's number) and contacts (the listing with what each dials).
#include "cli/commands.h"

#include "common/exit_status.h"
#include "common/i18n.h"
#include "common/output.h"
#include "common/text.h"
#include "contacts/contact_commands.h"
#include "contacts/teluri.h"
#include "desktop/dial_notices.h"
#include "desktop/selection.h"
#include "dial/dial.h"
#include "dial/interrupt.h"
#include "dial/terminal_report.h"

namespace qd::host {
namespace {

PlugInChoice plugInChoice(const Run &run)
{
    return PlugInChoice{run.options.bundle, run.options.country, run.settings.country};
}

// The action offered on one phone value and chosen: the dial, told on
// standard error and, with --notify, as a notification.
int dialValue(const Run &run, DialRequest request, bool lookUpName = false)
{
    const Options &o = run.options;
    DialSetup setup;
    setup.dryRun = o.dryRun;
    setup.trace = o.trace;
    setup.usb = UsbChoice{o.simulate, o.scenario, ""};
    setup.plugIn = plugInChoice(run);
    setup.phone = o.phone;
    setup.phoneSetting = run.settings.phone;
    setup.lookUpName = lookUpName;
    Dial dial(std::move(setup), std::move(request));
    TerminalReport terminal(o.trace);
    dial.listen(terminal);
    // A dry run shows nothing on the desktop.
    if (run.desktop && !o.dryRun) dial.listen(*run.desktop);
    return dial.run();
}

int exitStatus(ContactsStatus status)
{
    switch (status) {
    case ContactsStatus::Done: return kExitDialled;
    case ContactsStatus::BadInput: return kExitBadInput;
    case ContactsStatus::WriteFailed: return kExitSystem;
    case ContactsStatus::NoAddressBook: return kExitSystem;
    case ContactsStatus::Interrupted: return signalExit(interruptSignal());
    }
    return kExitSystem;
}

// --contacts FILE NAME [N], or --contacts NAME [N] from the address books.
int dialFromContacts(const Run &run)
{
    const Options &o = run.options;
    if (!o.contactName.empty() || !o.label.empty())
        // TRANSLATORS: %1$s and %2$s are options, "--contact-name" and "--label"; %3$s, %4$s and %5$s commands, "dial
        // NUMBER", "dial TEL-URI" and "dial --contacts".
        return usageError(format(_("%s and %s apply to %s and %s, not to %s"), "--contact-name", "--label",
                                 "dial NUMBER", "dial TEL-URI", "dial --contacts"));
    const bool file = namesVCardFile(o.contactsFile);
    const size_t named = file ? 1 : 0;
    if (o.args.size() < 1 + named || o.args.size() > 2 + named)
        // TRANSLATORS: %s is the command as typed, "dial --contacts FILE" or "dial --contacts NAME"; NAME and N are
        // the words of its usage.
        return usageError(file ? format(_("%s needs a NAME and at most one number N"), "dial --contacts FILE")
                               : format(_("%s takes at most one number N"), "dial --contacts NAME"));
    const std::string &name = file ? o.args[1] : o.contactsFile;
    const std::string *position = o.args.size() == 2 + named ? &o.args.back() : nullptr;
    ChosenNumber chosen;
    ContactsStatus status = chooseNumber(file ? o.contactsFile : "", name, position, &chosen);
    if (status != ContactsStatus::Done) return exitStatus(status);
    // TRANSLATORS: %1$s is the contact's name, %2$zu the number's position among the contact's numbers (1, 2, ...).
    say(format(_("contact %s, number %zu"), terminalText(chosen.contact).c_str(), chosen.position + 1));
    return dialValue(run, DialRequest{chosen.phone.number, chosen.phone.label, chosen.contact, chosen.phone.notes, ""});
}

// How long the desktop may take to give its selection.
constexpr std::chrono::milliseconds kSelectionWait{1000};

int dialText(const Run &run, const std::string &arg);

// --selection: the text selected on the desktop, as a typed number or a tel: URI.
int dialSelection(const Run &run)
{
    if (run.options.haveContacts)
        // TRANSLATORS: %1$s is a command, "dial"; %2$s and %3$s its options, "--contacts" and "--selection".
        return usageError(format(_("%s takes either %s or %s"), "dial", "--contacts", "--selection"));
    // TRANSLATORS: %s is a command, "dial --selection"; NUMBER is the word of the usage.
    if (run.options.args.size() != 1) return usageError(format(_("%s takes no NUMBER"), "dial --selection"));
    Selection s = readSelection(kSelectionWait);
    switch (s.status) {
    case Selection::Text: break;
    case Selection::Nothing:
        say(_("nothing to dial: neither the primary selection nor the clipboard holds text"));
        return kExitBadInput;
    case Selection::TooLong:
        // TRANSLATORS: %zu is the most bytes a selection may have.
        say(format(ngettext("the selection is too long for a phone number (over %zu byte)",
                            "the selection is too long for a phone number (over %zu bytes)", kSelectionLimit),
                   kSelectionLimit));
        return kExitBadInput;
    case Selection::NoDisplay:
        // TRANSLATORS: %s is why, e.g. "DISPLAY is not set".
        say(format(_("cannot read the selection: %s"), s.why.c_str()));
        return kExitSystem;
    case Selection::NoAnswer:
        // TRANSLATORS: %lld is a time in milliseconds.
        say(format(_("cannot read the selection: the desktop did not answer within %lld ms"),
                   static_cast<long long>(kSelectionWait.count())));
        return kExitSystem;
    }
    const std::string text = terminalText(s.text);
    if (s.source == "clipboard")
        // TRANSLATORS: %s is the text of the clipboard, dialled as a phone number.
        say(format(_("dialling the clipboard: \"%s\""), text.c_str()));
    else
        // TRANSLATORS: %s is the text of the primary selection (the text selected last), dialled as a phone number.
        say(format(_("dialling the primary selection: \"%s\""), text.c_str()));
    return dialText(run, s.text);
}

// A typed number or a tel: URI. A contacts program that runs the dial names
// the contact and the number's label itself: the name is not looked up then.
int dialText(const Run &run, const std::string &arg)
{
    const Options &o = run.options;
    const bool lookUp = o.contactName.empty();
    if (isTelUri(arg)) {
        TelNumber tel;
        std::string error;
        if (!parseTelUri(arg, &tel, &error)) {
            say(error);
            return kExitBadInput;
        }
        return dialValue(run, DialRequest{tel.number, o.label, o.contactName, tel.notes, tel.shown}, lookUp);
    }
    if (!validUtf8(arg)) {
        say(_("the number is not UTF-8 text"));
        return kExitBadInput;
    }
    return dialValue(run, DialRequest{arg, o.label, o.contactName, {}, ""}, lookUp);
}

}  // namespace

int commandDial(Run &run)
{
    const Options &o = run.options;
    if (o.selection) return dialSelection(run);
    if (o.haveContacts) return dialFromContacts(run);
    // TRANSLATORS: %s is a command, "dial"; NUMBER and TEL-URI are the words of its usage.
    if (o.args.size() != run.operand + 1) return usageError(format(_("%s needs one NUMBER or TEL-URI"), "dial"));
    return dialText(run, o.args[run.operand]);
}

int commandContacts(Run &run)
{
    const Options &o = run.options;
    // TRANSLATORS: %s is a command, "contacts"; FILE.vcf is the word of its usage.
    if (o.args.size() > 2) return usageError(format(_("%s takes at most one FILE.vcf"), "contacts"));
    PlugIn plugIn;
    if (int rc = loadPlugIn(plugInChoice(run), &plugIn)) return rc;
    return exitStatus(listContacts(o.args.size() == 2 ? o.args[1] : "", plugIn));
}

}  // namespace qd::host

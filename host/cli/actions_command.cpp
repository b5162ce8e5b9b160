#include "cli/actions_command.h"

#include "cli/commands.h"
#include "common/exit_status.h"
#include "dial/interrupt.h"
#include "dial/plugin_load.h"

#include "common/i18n.h"
#include "common/output.h"
#include "common/text.h"
#include "contacts/contact_choice.h"
#include "contacts/teluri.h"
#include "contacts/vcard.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qd::host {

namespace {

using Json = nlohmann::ordered_json;

const char *kindName(PhoneKind kind)
{
    switch (kind) {
    case PhoneKind::Voice: return "voice";
    case PhoneKind::Fax: return "fax";
    case PhoneKind::Pager: return "pager";
    case PhoneKind::Modem: return "modem";
    }
    return "voice";
}

// Why a number is not offered, in words for the menu that shows it; empty
// when it is offered.
std::string reasonNotOffered(const PhoneEntry &p, const NumberOffer &offer)
{
    // TRANSLATORS: why a contacts program's menu does not offer a number; %s is why it cannot be dialled.
    if (!p.problem.empty()) return format(_("cannot be dialled: %s"), p.problem.c_str());
    // TRANSLATORS: why a contacts program's menu does not offer a number.
    if (!offer.enabled) return _("the action is not enabled on it");
    if (!offer.run.dialled) return offer.refusal.empty() ? std::string(_("refused by the plug-in")) : offer.refusal;
    if (offer.run.dialString.empty()) return _("nothing to dial");
    // A phone that dials a fax or modem number reaches a machine, not a person.
    // TRANSLATORS: why a contacts program's menu does not offer a number.
    if (p.kind == PhoneKind::Fax) return _("a fax number");
    // TRANSLATORS: why a contacts program's menu does not offer a number.
    if (p.kind == PhoneKind::Modem) return _("a modem number");
    return "";
}

Json actionsOf(const PlugIn &plugIn, const std::vector<PhoneEntry> &phones, int chosen, OutputCapture *capture)
{
    Json list = Json::array();
    std::string title;
    for (std::size_t i = 0; i < phones.size(); ++i) {
        const PhoneEntry &p = phones[i];
        NumberOffer offer = offerNumber(plugIn, p, capture, &title);
        Json a;
        a["number"] = p.number;
        a["label"] = p.label;
        a["label_text"] = labelText(p.label);  // as people read it; "label" is the one to pass back
        a["kind"] = kindName(p.kind);
        if (p.preference) a["preference"] = p.preference;
        if (int(i) == chosen) a["default"] = true;
        a["title"] = title;
        a["enabled"] = offer.enabled;
        std::string reason = reasonNotOffered(p, offer);
        a["offered"] = reason.empty();
        if (offer.run.dialled && !offer.run.dialString.empty()) a["dials"] = offer.run.dialString;
        if (!reason.empty()) a["reason"] = reason;
        if (!offer.refusal.empty()) a["refusal"] = offer.refusal;
        std::vector<std::string> notes = p.notes;
        notes.insert(notes.end(), offer.run.notes.begin(), offer.run.notes.end());
        a["notes"] = notes;
        list.push_back(std::move(a));
    }
    return list;
}

// A value as given on the command line, made into a phone entry as a dial
// would take it; false, with the reason said, for one that cannot be read.
bool valueEntry(const std::string &value, PhoneEntry *p)
{
    if (isTelUri(value)) {
        TelNumber tel;
        std::string error;
        if (!parseTelUri(value, &tel, &error)) {
            say(error);
            return false;
        }
        p->number = tel.number;
        p->notes = tel.notes;
    } else {
        if (!validUtf8(value)) {
            say(_("the number is not UTF-8 text"));
            return false;
        }
        p->number = value;
    }
    classifyPhone(p);
    return true;
}

bool write(const Json &json, std::FILE *out)
{
    // Text that is not UTF-8 (a value a vCard reader kept) is replaced, not refused.
    std::string text = json.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    std::fwrite(text.data(), 1, text.size(), out);
    if (std::fflush(out) == 0 && !std::ferror(out)) return true;
    // TRANSLATORS: %s is why, e.g. "No space left on device".
    say(format(_("cannot write the actions to standard output: %s"), std::strerror(errno)));
    return false;
}

}  // namespace

ContactsStatus listActions(const std::vector<std::string> &values, const std::string &vcardFile, const PlugIn &plugIn)
{
    Json result;
    std::FILE *out = stdout;
    if (vcardFile.empty()) {
        std::vector<PhoneEntry> phones;
        for (const std::string &v : values) {
            PhoneEntry p;
            if (!valueEntry(v, &p)) return ContactsStatus::BadInput;
            phones.push_back(std::move(p));
        }
        EmptyBus bus;
        OutputCapture capture;
        out = capture.realOut();
        result["actions"] = actionsOf(plugIn, phones, -1, &capture);
    } else {
        std::string error;
        // TRANSLATORS: where a vCard is read from when it is not a file, as messages name it ("standard input:3: ...").
        const std::string input = _("standard input");
        std::unique_ptr<VCardReader> reader = vcardFile == "-" ? VCardReader::fromDescriptor(0, input)
                                                               : VCardReader::open(vcardFile, &error);
        if (!reader) {
            say(error);
            return ContactsStatus::BadInput;
        }
        Json contacts = Json::array();
        {
            EmptyBus bus;
            OutputCapture capture;
            out = capture.realOut();
            ContactRecord c;
            while (reader->next(&c)) {
                for (const std::string &w : c.warnings)
                    say(w);
                Json contact;
                contact["name"] = c.name;
                contact["actions"] = actionsOf(plugIn, c.phones, defaultPhone(c), &capture);
                contacts.push_back(std::move(contact));
            }
        }
        if (!reader->error().empty()) {
            say(reader->error());
            return ContactsStatus::BadInput;
        }
        if (contacts.empty()) {
            // TRANSLATORS: %s is a file, or "standard input".
            say(format(_("%s: no vCard in this file"), (vcardFile == "-" ? input : vcardFile).c_str()));
            return ContactsStatus::BadInput;
        }
        result["contacts"] = std::move(contacts);
    }
    return write(result, out) ? ContactsStatus::Done : ContactsStatus::WriteFailed;
}

int commandActions(Run &run)
{
    const Options &o = run.options;
    // TRANSLATORS: %1$s is a command, "actions", %2$s its option "--json".
    if (!o.json) return usageError(format(_("%s writes JSON only: give %s"), "actions", "--json"));
    if (o.vcard.empty() == (o.args.size() == 1))
        // TRANSLATORS: %1$s is a command, "actions", %2$s its option and the option's word, "--vcard FILE"; VALUE is
        // the word of its usage.
        return usageError(format(_("%s needs one or more VALUEs, or %s without them"), "actions", "--vcard FILE"));
    PlugIn plugIn;
    if (int rc = loadPlugIn(PlugInChoice{o.bundle, "", run.settings.country}, &plugIn)) return rc;
    switch (listActions({o.args.begin() + 1, o.args.end()}, o.vcard, plugIn)) {
    case ContactsStatus::Done: return kExitDialled;
    case ContactsStatus::BadInput: return kExitBadInput;
    case ContactsStatus::Interrupted: return signalExit(interruptSignal());
    case ContactsStatus::WriteFailed:
    case ContactsStatus::NoAddressBook: break;
    }
    return kExitSystem;
}

}  // namespace qd::host

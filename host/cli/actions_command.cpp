#include "cli/actions_command.h"

#include "cli/commands.h"
#include "common/exit_status.h"
#include "dial/interrupt.h"
#include "dial/plugin_load.h"

#include "common/output.h"
#include "common/text.h"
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

// Why a number is not offered; empty when it is.
std::string reasonNotOffered(const PhoneEntry &p, const NumberOffer &offer)
{
    if (!p.problem.empty()) return "cannot be dialled: " + p.problem;
    if (!offer.enabled) return "the action is not enabled on it";
    if (!offer.run.dialled) return offer.refusal.empty() ? "refused by the plug-in" : offer.refusal;
    if (offer.run.dialString.empty()) return "nothing to dial";
    // A phone that dials a fax or modem number reaches a machine, not a person.
    if (p.kind == PhoneKind::Fax) return "a fax number";
    if (p.kind == PhoneKind::Modem) return "a modem number";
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
            say("the number is not UTF-8 text");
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
    say(std::string("cannot write the actions to standard output: ") + std::strerror(errno));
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
        std::unique_ptr<VCardReader> reader = vcardFile == "-" ? VCardReader::fromDescriptor(0, "standard input")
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
            say((vcardFile == "-" ? std::string("standard input") : vcardFile) + ": no vCard in this file");
            return ContactsStatus::BadInput;
        }
        result["contacts"] = std::move(contacts);
    }
    return write(result, out) ? ContactsStatus::Done : ContactsStatus::WriteFailed;
}

int commandActions(Run &run)
{
    const Options &o = run.options;
    if (!o.json) return usageError("actions writes JSON only: give --json");
    if (o.vcard.empty() == (o.args.size() == 1))
        return usageError("actions needs one or more VALUEs, or --vcard FILE without them");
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

// The host's contact commands: `contacts` lists contacts with what each
// number dials, `dial --contacts` chooses one contact and one number, from a
// vCard file or, when no file is named, from the desktop's address books.
#pragma once

#include "contacts/contact_choice.h"
#include "dial/plugin_host.h"

#include <string>

namespace qd::host {

enum class ContactsStatus {
    Done,
    BadInput,
    WriteFailed,
    NoAddressBook,
    Interrupted,  // by a signal while the address books were read (said)
};

// Whether a --contacts argument names a vCard file: an existing file, or a
// name ending in ".vcf"; anything else is a contact's name.
bool namesVCardFile(const std::string &arg);

struct ChosenNumber {
    std::string contact;  // the contact's name
    PhoneEntry phone;
    std::size_t position = 0;  // 0-based, among the contact's numbers
};

// Chooses, in a vCard file (the address books when file is empty), the
// contact whose name matches name and its Nth number (position, when given)
// or else its default one. What it cannot choose it says on standard error.
ContactsStatus chooseNumber(const std::string &file, const std::string &name, const std::string *position,
                            ChosenNumber *chosen);

// What the plug-in's action makes of one phone value, learnt on the empty bus.
struct NumberOffer {
    bool enabled = false;   // the plug-in enables the action on it
    bool selected = false;  // it was chosen on the empty bus (enabled, and no problem of its own)
    DryRun run;             // what that selection did
    std::string refusal;    // when it was refused: the plug-in's last line, if any
};

// Offers the action on one phone value in a record of its own (the plug-in
// reads a chosen position as 16 bits, and a contact may hold more numbers
// than that), with an empty bus in place and the plug-in's output going to
// capture. A value with a problem of its own is not chosen. *title, when
// given and still empty, gets the action's title.
NumberOffer offerNumber(const PlugIn &plugIn, const PhoneEntry &phone, OutputCapture *capture, std::string *title);

// Lists every contact of a vCard file (of every address book when file is
// empty) on standard output with its numbers and what the plug-in makes of each.
ContactsStatus listContacts(const std::string &file, const PlugIn &plugIn);

}  // namespace qd::host

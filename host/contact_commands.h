// The host's contact commands: `contacts` lists contacts with what each
// number dials, `dial --contacts` chooses one contact and one number.
#pragma once

#include "contact_choice.h"
#include "plugin_host.h"

#include <string>

namespace qd::host {

enum class ContactsStatus { Done, BadInput, WriteFailed };

struct ChosenNumber {
    std::string contact;  // the contact's name
    PhoneEntry phone;
    std::size_t position = 0;  // 0-based, among the contact's numbers
};

// Chooses, in a vCard file, the contact whose name matches name and its Nth
// number (position, when given) or else its default one. What it cannot
// choose it says on standard error.
ContactsStatus chooseNumber(const std::string &file, const std::string &name, const std::string *position,
                            ChosenNumber *chosen);

// Lists every contact of a vCard file on standard output with its numbers and
// what the plug-in makes of each.
ContactsStatus listContacts(const std::string &file, const PlugIn &plugIn);

}  // namespace qd::host

// `quilldial actions --json`: what the plug-in's action does on phone values,
// for a contacts program that offers the action in its own menus (the
// Evolution module) and shows what a dial will do before it is chosen, so that
// it never applies a dialling rule of its own.
#pragma once

#include "contacts/contact_commands.h"
#include "dial/plugin_host.h"

#include <string>
#include <vector>

namespace qd::host {

// Writes, as one JSON object on standard output, what the action does on each
// of values (numbers as a contact holds them, or tel: URIs):
//   {"actions":[ACTION, ...]}
// or, with a vCard file (vcardFile; "-" is standard input) instead of values,
// for each contact in it:
//   {"contacts":[{"name":"Erika Mustermann","actions":[ACTION, ...]}, ...]}
// Each ACTION:
//   {"number":"+49 30 1234","label":"work","kind":"voice","preference":1,"default":true,
//    "title":"Dial with Quilldial","enabled":true,"offered":true,"dials":"0301234","notes":[...]}
// "dials" is there when the plug-in would dial something; "offered" is false,
// with "reason" saying why, for a number that is not dialled from a menu: a
// fax or modem number, one the plug-in refuses ("refusal": its own line), one
// with nothing to dial, or one that cannot be read. A value that cannot be
// read at all (not UTF-8, a broken tel: URI) is bad input: said on standard
// error, and nothing is written.
ContactsStatus listActions(const std::vector<std::string> &values, const std::string &vcardFile, const PlugIn &plugIn);

}  // namespace qd::host

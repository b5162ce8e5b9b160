// The language of the program's messages: the usual order of LANGUAGE,
// LC_ALL, LC_MESSAGES and LANG.
#pragma once

#include <string>

namespace qd::host {

// The locale name whose language the messages are in (e.g. "de_DE.UTF-8",
// or "de" from LANGUAGE); "C" when none is set.
std::string messagesLanguage();

}  // namespace qd::host

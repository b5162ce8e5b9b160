// The program's messages in the user's language (gettext, text domain
// "quilldial"), and the language they are in.
#pragma once

#include <libintl.h>

#include <string>

// A message for people: translated when a catalog has it.
#define _(text) gettext(text)
// A message marked for translation where it is written, translated where used.
#define N_(text) text
// A message in a context, for a text too short to stand alone (a separator).
#define C_(context, text) ::qd::host::contextual(context "\004" text, text)

namespace qd::host {

// Makes the messages follow the locale: LANGUAGE, LC_ALL, LC_MESSAGES, LANG.
// C, POSIX and languages without a catalog stay in English.
void startMessages();

// The locale name whose language the messages are in (e.g. "de_DE.UTF-8",
// or "de" from LANGUAGE); "C" when none is set.
std::string messagesLanguage();

// The translation of the message keyed "context\004text", else text.
inline const char *contextual(const char *keyed, const char *text)
{
    const char *translated = gettext(keyed);
    return translated == keyed ? text : translated;
}

// printf's format filled in, as a string; positions ("%1$s") may reorder the
// arguments, as a translation may need.
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace qd::host

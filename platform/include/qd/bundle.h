// Bundles for the host and tests: a bundle directory's Contents/Info.plist
// read into foundation objects and registered under its CFBundleIdentifier,
// so that CFBundleGetBundleWithIdentifier finds it; and the two readers
// behind it (property lists and .strings tables), exposed for fuzzing.
#pragma once

#include "plugin/CFServices.h"

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qd {

// Opens dir (the bundle directory, e.g. ".../Quilldial.bundle"): reads
// dir/Contents/Info.plist (XML or binary), which must be a dictionary with a
// string CFBundleIdentifier, and registers the bundle under that identifier.
// Opening another bundle with an identifier already registered puts the new
// one in its place for lookups; the earlier bundle object stays valid until
// closeAllBundles(). The result belongs to the registry: do not release it.
// Null on failure, with one line of text in *error (when error is not null).
CFBundleRef openBundle(const std::string &dir, std::string *error);
// The directory the bundle was opened from; empty for null.
std::string bundlePath(CFBundleRef bundle);
// Gives back every bundle opened so far (for tests). Bundles found before
// must not be used afterwards.
void closeAllBundles();

// The user's languages for localized lookups, in order: the LANGUAGE list,
// then LC_ALL, LC_MESSAGES, LANG (codeset and modifier removed, "de_AT"
// followed by "de", "C" and "POSIX" left out), without repeats. The bundle's
// development region comes after these and is not part of this list.
std::vector<std::string> preferredLanguages();

// A .strings table: key -> value, both UTF-8.
using StringTable = std::map<std::string, std::string>;

// Reads a .strings table in its classic text form ("key" = "value"; with
// comments and backslash escapes), UTF-8 (optional byte-order mark) or
// UTF-16 LE/BE, with a byte-order mark or without (then told by the zero
// byte beside the first character, which is ASCII in every table); an XML or
// binary property list whose
// root is a dictionary of strings is read too. On failure returns false,
// leaves *out empty, puts the reason in *error and the 1-based line in *line
// (0 when no line applies).
bool parseStrings(std::string_view bytes, StringTable *out, std::string *error, int *line = nullptr);

// Reads a property list (XML or binary) into foundation objects (owned):
// dict -> dictionary (file order), array -> array, string -> string,
// integer and real -> number, true/false -> boolean, date -> string in ISO
// 8601 form ("2001-01-01T00:00:00Z"); data and uid values, and dates outside
// the years 1 to 9999, are left out.
// Null on failure, with the reason in *error.
CFTypeRef parsePlist(std::string_view bytes, std::string *error);

}  // namespace qd

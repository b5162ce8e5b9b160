// Contacts from vCard files (versions 2.1, 3.0 and 4.0) as contacts programs
// export them: only what the host needs, the name and the phone numbers.
//
// What a file's damage costs is kept small: a byte that is not text in a name
// is replaced (U+FFFD) with a warning; a TEL that cannot be read is kept but
// cannot be dialled; a TEL whose value is some other kind of address (sip:,
// mailto:) is left out with a warning. Only damage to the file's structure
// (properties outside a vCard, a vCard that does not end, an unknown charset
// of a name) refuses the file, with its line.
#pragma once

#include "contacts/contact_choice.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qd::host {

// A contact's name is its FN, else built from N, else its ORG, else "(no name)".
// Warnings go to ContactRecord::warnings, each "<fileName>:<line>: <what>".

// Reads vCards one at a time, from text in memory or from a file in blocks,
// so that a file of any size takes little memory.
class VCardReader {
public:
    // Without lineNumbers its messages name fileName alone (a contact that
    // is not in a file of its own).
    VCardReader(std::string_view text, std::string fileName, bool lineNumbers = true);
    ~VCardReader();
    VCardReader(const VCardReader &) = delete;
    VCardReader &operator=(const VCardReader &) = delete;

    // Opens a file, to be read blockSize bytes at a time; null with
    // "<path>: cannot read: ..." in *error.
    static std::unique_ptr<VCardReader> open(const std::string &path, std::string *error,
                                             std::size_t blockSize = 64 * 1024);
    // Reads what an open file descriptor gives (and closes it), its messages
    // naming fileName.
    static std::unique_ptr<VCardReader> fromDescriptor(int fd, std::string fileName, std::size_t blockSize = 64 * 1024);

    // The next contact. False at the end of the text, or on malformed input
    // with "<fileName>:<line>: <reason>" in error(). Of its warnings the first
    // kWarningsKept are kept, and one more counts the rest.
    bool next(ContactRecord *out);
    static constexpr std::size_t kWarningsKept = 20;

    // With a sink, each number read goes to it as it is read, in order,
    // instead of into ContactRecord::phones (which stays empty), so that a
    // contact of any number of numbers takes the memory of one.
    void setPhoneSink(std::function<void(PhoneEntry &&)> sink);
    const std::string &error() const;

    struct State;

private:
    explicit VCardReader(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Parses every vCard of text. On malformed input returns false with
// "<fileName>:<line>: <reason>" in *error.
bool parseVCards(std::string_view text, const std::string &fileName, std::vector<ContactRecord> *out,
                 std::string *error);

// Reads and parses a file; a file with no vCard at all is an error too.
bool readVCardFile(const std::string &path, std::vector<ContactRecord> *out, std::string *error);

// A TEL value, as text already decoded to UTF-8, made into a phone entry:
// text escapes undone (unless uri), a tel: URI read, a value that is some
// other kind of address left out (false, with a note in *skipped), and what
// makes it undialable in phone->problem. Both begin with "<source>:<line>: "
// ("<source>: " when line is 0).
bool readPhoneValue(std::string_view value, bool uri, std::string_view source, int line, PhoneEntry *phone,
                    std::string *skipped);

}  // namespace qd::host

// The desktop's address books (Evolution Data Server): the contacts of every
// enabled book as the same records that vCard files give, found by the books'
// own queries, and never changed: nothing is ever written to a book.
#pragma once

#include "contacts/contact_choice.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qd::host {

class AddressBooks {
public:
    // Connects to the desktop session's address-book service and to each of
    // its enabled books, all within timeout, which also bounds every query
    // after. Null when there is none, with "no desktop address book available
    // (<why>)" in *error. A book that cannot be opened is left out, with a
    // line in warnings(). The library that reads the books is loaded only
    // here, so that a program that never asks does without it.
    static std::unique_ptr<AddressBooks> open(std::chrono::milliseconds timeout, std::string *error);
    virtual ~AddressBooks() = default;

    // The books' names: the built-in book first, then by name.
    virtual std::vector<std::string> names() const = 0;
    virtual const std::vector<std::string> &warnings() const = 0;

    // Every contact of the book (by its place in names()), in order of
    // name, until each returns false. False on a failed query.
    virtual bool forEach(std::size_t book, const std::function<bool(const ContactRecord &)> &each,
                         std::string *error) = 0;
    // The contacts whose name might hold text (in any case, with or without
    // accents), as the books' queries find them: ContactMatcher decides.
    virtual bool findByName(std::string_view text, std::vector<ContactRecord> *out, std::string *error) = 0;
    // The contacts that have number, by the books' own phone-number matching.
    virtual bool findByNumber(std::string_view number, std::vector<ContactRecord> *out, std::string *error) = 0;
};

// The entry of the loadable module that reads the books (error as for open).
extern "C" AddressBooks *quilldialOpenAddressBooks(long long timeoutMs, std::string *error);

// The name of the one contact of the desktop's address books that has number,
// looked up within budget; nothing when none has it, when contacts of
// different names have it, when there is no address book, or when the books
// do not answer in time.
std::optional<std::string> contactNameForNumber(std::string_view number, std::chrono::milliseconds budget);

}  // namespace qd::host

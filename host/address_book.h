// The desktop's address books (Evolution Data Server): the contacts of every
// enabled book as the same records that vCard files give, found by the books'
// own queries, and never changed: nothing is ever written to a book.
#pragma once

#include "contact_choice.h"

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
    // line in warnings().
    static std::unique_ptr<AddressBooks> open(std::chrono::milliseconds timeout, std::string *error);
    ~AddressBooks();
    AddressBooks(const AddressBooks &) = delete;
    AddressBooks &operator=(const AddressBooks &) = delete;

    // The books' names, in the service's order.
    std::vector<std::string> names() const;
    const std::vector<std::string> &warnings() const;

    // Every contact of the book (by its place in names()), in order of
    // name, until each returns false. False on a failed query.
    bool forEach(std::size_t book, const std::function<bool(const ContactRecord &)> &each, std::string *error);
    // The contacts whose name might hold text (in any case, with or without
    // accents), as the books' queries find them: ContactMatcher decides.
    bool findByName(std::string_view text, std::vector<ContactRecord> *out, std::string *error);
    // The contacts that have number, by the books' own phone-number matching.
    bool findByNumber(std::string_view number, std::vector<ContactRecord> *out, std::string *error);

    struct State;

private:
    explicit AddressBooks(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The name of the one contact of the desktop's address books that has number,
// looked up within budget; nothing when none has it, when contacts of
// different names have it, when there is no address book, or when the books
// do not answer in time.
std::optional<std::string> contactNameForNumber(std::string_view number, std::chrono::milliseconds budget);

}  // namespace qd::host

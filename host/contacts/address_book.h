// The desktop's address books (Evolution Data Server): the contacts of every
// enabled book as the same records that vCard files give, found by the books'
// own queries, and never changed: nothing is ever written to a book.
#pragma once

#include "common/glib_wait.h"
#include "contacts/contact_choice.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qd::host {

// An AddressBooks is used and destroyed in the thread that opened it; each
// has a main context of its own, so that a thread may look up a number
// while another dials.
class AddressBooks {
public:
    // Connects to the desktop session's address-book service and to each of
    // its enabled books, all within timeout, which also bounds every query
    // after. Every wait ends at once on an interrupt (interrupt.h), or when
    // stopFd (a caller's own, -1 for none) becomes readable. Null when there
    // is none, with "no desktop address book available (<why>)" in *error. A
    // book that cannot be opened is left out, with a line in warnings(). The
    // library that reads the books is loaded only here, so that a program
    // that never asks does without it.
    static std::unique_ptr<AddressBooks> open(std::chrono::milliseconds timeout, std::string *error, int stopFd = -1);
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
    // The contacts that have number: whose number, read with the user's
    // country (an ISO code as "DE"; empty: only numbers with their country
    // code are read), is the same number (phone_match.h), whatever the
    // book service's own locale.
    virtual bool findByNumber(std::string_view number, const std::string &country, std::vector<ContactRecord> *out,
                              std::string *error) = 0;
};

// The module's entry (error as for open). Its waits end at the limit.
extern "C" AddressBooks *quilldialOpenAddressBooks(const WaitLimit *limit, std::string *error);

// Loads the address-book module from path instead of from beside the
// program, for a test or a benchmark that is not the program; before the
// first open.
void useAddressBookModule(const std::string &path);

// The name of the one contact of the desktop's address books that has number
// (read with country, as findByNumber), looked up within budget; nothing
// when none has it, when contacts of different names have it, when there is
// no address book, when the books do not answer in time, or when the lookup
// is stopped: by an interrupt, or once stopFd (-1: none) is readable. Safe
// to call from a thread of its own while another dials; such a thread should
// block SIGINT, SIGTERM and SIGHUP (as should the library threads it
// starts, which keep its mask), so that they reach the dial's thread: the
// lookup still ends on them.
std::optional<std::string> contactNameForNumber(std::string_view number, const std::string &country,
                                                std::chrono::milliseconds budget, int stopFd = -1);

}  // namespace qd::host

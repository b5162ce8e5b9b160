/*
 * Reads the desktop's contacts through Evolution Data Server's asynchronous calls, made to look
 * blocking. The exported entry function gets the source registry, connects to the enabled books
 * and hands the resulting State to an EdsAddressBooks, whose lookups then run over those books.
 * Each call to the service goes through State::wait, so the one limit given at opening covers
 * connecting and later queries alike. Contacts come back as vCards and are turned into the
 * ContactRecord that vCard files also give. Errors travel as translated text in *error, while a
 * book that fails to open only adds a warning.
 */
#include "contacts/address_book.h"

#include "common/i18n.h"

#include "common/glib_wait.h"
#include "contacts/phone_match.h"
#include "contacts/vcard.h"

#include <libebook/libebook.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace qd::host {

namespace {

using Clock = std::chrono::steady_clock;

// Takes ownership of e and frees it on every path, so a caller must not use the error afterwards.
// A null e gives the "unknown error" text.
std::string messageOf(GError *e)
{
    std::string text = e ? e->message : _("unknown error");
    if (e && g_dbus_error_is_remote_error(e)) {
        gchar *name = g_dbus_error_get_remote_error(e);
        std::string remote = name ? name : "";
        g_free(name);
        // The bus gives this error name when nothing provides the service asked for, so the user
        // gets a plain sentence instead of the bus's own wording.
        if (remote == "org.freedesktop.DBus.Error.ServiceUnknown") {
            g_error_free(e);
            return _("the desktop session has no address-book service");
        }
        // Cuts the "GDBus.Error:<name>: " prefix from the message in place, which is why text is
        // read again after it.
        g_dbus_error_strip_remote_error(e);
        text = e->message;
    }
    if (e) g_error_free(e);
    return text;
}

// Takes over the caller's reference to q, so a freshly built query can be passed straight in and
// is released here once it is turned into text.
std::string queryText(EBookQuery *q)
{
    gchar *s = e_book_query_to_string(q);
    std::string text = s ? s : "";
    g_free(s);
    e_book_query_unref(q);
    return text;
}

// A contact of a book as the vCard reader reads the book's own vCard.
ContactRecord recordOf(EContact *contact, const std::string &book)
{
    gchar *text = e_vcard_to_string(E_VCARD(contact), EVC_FORMAT_VCARD_30);
    VCardReader reader(text ? text : "", book, false);
    ContactRecord record;
    // When the reader gets no record from the vCard, the contact is kept under its full name, or
    // "(no name)", with a warning and no numbers. The record is reset first because a failed read
    // may have left parts in it.
    if (!reader.next(&record)) {
        const char *name = static_cast<const char *>(e_contact_get_const(contact, E_CONTACT_FULL_NAME));
        record = ContactRecord{};
        record.name = name && *name ? name : "(no name)";
        record.warnings.push_back(reader.error().empty() ? book + ": a contact without a vCard" : reader.error());
    }
    // Freed only after the reader's last use, since next() and error() above may still need the
    // text.
    g_free(text);
    // The reader counts lines within this one vCard, which means nothing for a book, so the record
    // carries 0.
    record.line = 0;
    record.book = book;
    return record;
}

}  // namespace

class EdsAddressBooks : public AddressBooks {
public:
    // Public so that the file's own helper functions, which fill a State before any
    // EdsAddressBooks exists, can name it.
    struct State;
    explicit EdsAddressBooks(std::unique_ptr<State> state);
    ~EdsAddressBooks() override;
    std::vector<std::string> names() const override;
    const std::vector<std::string> &warnings() const override;
    bool forEach(std::size_t book, const std::function<bool(const ContactRecord &)> &each, std::string *error) override;
    bool findByName(std::string_view text, std::vector<ContactRecord> *out, std::string *error) override;
    bool findByNumber(std::string_view number, const std::string &country, std::vector<ContactRecord> *out,
                      std::string *error) override;

private:
    std::unique_ptr<State> state_;
};

// Everything one opened connection owns. The order of the members matters: loop comes before
// pushed, which uses its context, and destruction runs the other way round.
struct EdsAddressBooks::State {
    explicit State(WaitLimit l) : limit(std::move(l)) {}
    ~State()
    {
        // The body of a destructor runs before the members go, so the clients and the registry are
        // released while their main context still exists.
        for (Book &b : books)
            g_object_unref(b.client);
        if (registry) g_object_unref(registry);
    }

    struct Book {
        std::string name;
        EBookClient *client;
    };

    // The contacts of one book that sexp finds. A query the book cannot run
    // finds none, with *invalid set, when invalid is given.
    bool query(const Book &book, const std::string &sexp, std::vector<ContactRecord> *out, std::string *error,
               bool *invalid = nullptr);
    // The call's result, or null with *error when the limit came first; book:
    // the book's name (empty: the call is the service's).
    GAsyncResult *wait(AsyncCall *call, const std::string &book, std::string *error);

    // The calls of this connection run on a main context of their own, the
    // opening thread's default while it lives.
    CallLoop loop;
    ThreadDefaultContext pushed{loop.context()};
    WaitLimit limit;
    ESourceRegistry *registry = nullptr;
    std::vector<Book> books;
    std::vector<std::string> warnings;
};

// A non-null result is a reference that the caller must release. Callers leave call alone after
// this, whichever way it ends.
GAsyncResult *EdsAddressBooks::State::wait(AsyncCall *call, const std::string &book, std::string *error)
{
    WaitEnd end = WaitEnd::Done;
    GAsyncResult *result = loop.wait(call, limit, &end);
    if (result) return result;
    // Tells a wait that was stopped from one that ran out of time; end matters only when there is
    // no result.
    const bool stopped = end == WaitEnd::Stopped;
    if (book.empty())
        *error = stopped ? _("the address-book service was stopped")
                         : _("the address-book service did not answer in time");
    else
        *error = format(stopped ? _("the address book \"%s\" was stopped")
                                : _("the address book \"%s\" did not answer in time"),
                        book.c_str());
    return result;
}

// Appends to *out without clearing it, so one vector can gather the contacts of several books. On
// false *error is set and nothing was added for this book.
bool EdsAddressBooks::State::query(const Book &book, const std::string &sexp, std::vector<ContactRecord> *out,
                                   std::string *error, bool *invalid)
{
    auto *call = new AsyncCall;
    e_book_client_get_contacts(book.client, sexp.c_str(), call->cancellable, AsyncCall::ready, call);
    GAsyncResult *result = wait(call, book.name, error);
    if (!result) return false;
    GSList *contacts = nullptr;
    GError *e = nullptr;
    gboolean ok = e_book_client_get_contacts_finish(book.client, result, &contacts, &e);
    g_object_unref(result);
    if (!ok) {
        // Only a caller that passed invalid has another query to try. For the others a refused
        // query is an ordinary failure with a message.
        if (invalid && e &&
            (g_error_matches(e, E_CLIENT_ERROR, E_CLIENT_ERROR_INVALID_QUERY) ||
             g_error_matches(e, E_CLIENT_ERROR, E_CLIENT_ERROR_NOT_SUPPORTED))) {
            g_error_free(e);
            *invalid = true;
            return true;
        }
        *error =
            format(_("the address book \"%s\" could not be searched: %s"), book.name.c_str(), messageOf(e).c_str());
        return false;
    }
    // recordOf builds records of its own, so the list and its contacts can be released right after
    // the loop.
    for (GSList *l = contacts; l; l = l->next)
        out->push_back(recordOf(E_CONTACT(l->data), book.name));
    g_slist_free_full(contacts, g_object_unref);
    return true;
}

EdsAddressBooks::EdsAddressBooks(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Defaulted here and not in the class, because deleting the State held by the unique_ptr needs its
// complete type.
EdsAddressBooks::~EdsAddressBooks() = default;

namespace {

using State = EdsAddressBooks::State;

// The registry of the session's address books; false, with *why, when there
// is none or no service behind it.
bool openRegistry(State &state, std::string *why)
{
    auto *call = new AsyncCall;
    e_source_registry_new(call->cancellable, AsyncCall::ready, call);
    GAsyncResult *result = state.wait(call, "", why);
    if (!result) return false;
    GError *e = nullptr;
    // The state owns the registry from here on and releases it even when this function goes on to
    // return false.
    state.registry = e_source_registry_new_finish(result, &e);
    g_object_unref(result);
    if (!state.registry) {
        *why = messageOf(e);
        return false;
    }
    // A registry without a service behind it knows no source at all.
    GList *known = e_source_registry_list_sources(state.registry, nullptr);
    bool empty = !known;
    g_list_free_full(known, g_object_unref);
    if (empty) *why = _("the desktop session has no address-book service");
    return !empty;
}

// The enabled books: the built-in book first, then the others by name.
std::vector<ESource *> enabledBooks(GList *sources)
{
    std::vector<ESource *> ordered;
    for (GList *l = sources; l; l = l->next)
        ordered.push_back(E_SOURCE(l->data));
    // The built-in book sorts before all others whatever its name: with a built-in "Personal" and
    // another book "Club", "Personal" still comes first. The rest compare by nameKey, so case and
    // accents do not count, and books with equal keys keep the registry's order.
    std::stable_sort(ordered.begin(), ordered.end(), [](ESource *a, ESource *b) {
        bool aBuiltIn = std::string_view(e_source_get_uid(a)) == "system-address-book";
        bool bBuiltIn = std::string_view(e_source_get_uid(b)) == "system-address-book";
        if (aBuiltIn != bBuiltIn) return aBuiltIn;
        return nameKey(e_source_get_display_name(a)) < nameKey(e_source_get_display_name(b));
    });
    return ordered;
}

// Every enabled book, each connected without waiting for a remote store (a
// book that is not connected answers from what it keeps), all within the
// limit; one that does not answer or cannot be opened is left out with a warning.
void connectBooks(State &state)
{
    GList *sources = e_source_registry_list_enabled(state.registry, E_SOURCE_EXTENSION_ADDRESS_BOOK);
    // All connections are started before any is waited for, so they proceed side by side and the
    // time needed is about that of the slowest book, not the sum of all.
    std::vector<std::pair<ESource *, AsyncCall *>> connecting;
    for (ESource *source : enabledBooks(sources)) {
        auto *c = new AsyncCall;
        e_book_client_connect(source, guint32(-1), c->cancellable, AsyncCall::ready, c);
        connecting.emplace_back(source, c);
    }
    // Set once a wait has ended without a result. With books A, B and C where B uses up the limit,
    // A is kept, B is left out, and C is kept only if its answer has already arrived.
    bool late = false;
    for (auto &[source, c] : connecting) {
        std::string name = e_source_get_display_name(source);
        GAsyncResult *r = nullptr;
        if (!late) {
            std::string slow;
            r = state.wait(c, name, &slow);  // gives the call up when null
            late = !r;
        } else {
            // Takes a reference of its own, because the call holding the result is deleted next.
            r = c->result ? G_ASYNC_RESULT(g_object_ref(c->result)) : nullptr;
            if (r)
                delete c;
            else
                state.loop.abandon(c, false);  // the wait before has had its grace
        }
        if (!r) {
            state.warnings.push_back(
                format(_("the address book \"%s\" did not answer in time; left out"), name.c_str()));
            continue;
        }
        GError *ce = nullptr;
        EClient *client = e_book_client_connect_finish(r, &ce);
        g_object_unref(r);
        if (!client) {
            state.warnings.push_back(
                format(_("the address book \"%s\" cannot be opened: %s"), name.c_str(), messageOf(ce).c_str()));
            continue;
        }
        // The client's reference passes to the Book, and State's destructor releases it.
        state.books.push_back({name, E_BOOK_CLIENT(client)});
    }
    // The sources in connecting are borrowed from this list, so it is freed only after the loop.
    g_list_free_full(sources, g_object_unref);
}

}  // namespace

// C linkage and default visibility let the loader find this function by its plain name with dlsym.
// The caller owns the object returned; on null, *error is set.
extern "C" __attribute__((visibility("default"))) AddressBooks *quilldialOpenAddressBooks(const WaitLimit *limit,
                                                                                          std::string *error)
{
    auto fail = [&](const std::string &why) -> AddressBooks * {
        // TRANSLATORS: %s says why, e.g. "the desktop session has no address-book service".
        *error = format(_("no desktop address book available (%s)"), why.c_str());
        return nullptr;
    };
    // Until it is handed over at the end, the unique_ptr releases the registry and any clients on
    // each early return.
    auto state = std::make_unique<State>(*limit);
    std::string why;
    if (!openRegistry(*state, &why)) return fail(why);
    connectBooks(*state);
    // With no book open, the first warning becomes the reason given; without warnings, no book was
    // enabled at all.
    if (state->books.empty())
        return fail(state->warnings.empty() ? std::string(_("no address book is enabled")) : state->warnings.front());
    return new EdsAddressBooks(std::move(state));
}

std::vector<std::string> EdsAddressBooks::names() const
{
    std::vector<std::string> out;
    for (const State::Book &b : state_->books)
        out.push_back(b.name);
    return out;
}

const std::vector<std::string> &EdsAddressBooks::warnings() const { return state_->warnings; }

// Reads the whole book before the first call of each. Stopping early by returning false from each
// still counts as success. A book index outside names() throws std::out_of_range.
bool EdsAddressBooks::forEach(std::size_t book, const std::function<bool(const ContactRecord &)> &each,
                              std::string *error)
{
    std::vector<ContactRecord> contacts;
    if (!state_->query(state_->books.at(book), queryText(e_book_query_any_field_contains("")), &contacts, error))
        return false;
    // Sorts pairs of key and index, so each key is computed once and the records themselves stay
    // in place. Names with equal keys, such as "Jürgen" and "JURGEN", keep the order in which the
    // book gave them.
    std::vector<std::pair<std::string, size_t>> order;
    order.reserve(contacts.size());
    for (size_t i = 0; i < contacts.size(); ++i)
        order.emplace_back(nameKey(contacts[i].name), i);
    std::stable_sort(order.begin(), order.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    for (const auto &[key, i] : order)
        if (!each(contacts[i])) break;
    return true;
}

// Stops at the first book whose query fails; *out then still holds what the earlier books gave.
bool EdsAddressBooks::findByName(std::string_view text, std::vector<ContactRecord> *out, std::string *error)
{
    // A string_view need not end in a null byte, which the C functions below require.
    const std::string value(text);
    EBookQuery *parts[] = {
        e_book_query_field_test(E_CONTACT_FULL_NAME, E_BOOK_QUERY_CONTAINS, value.c_str()),
        e_book_query_field_test(E_CONTACT_GIVEN_NAME, E_BOOK_QUERY_CONTAINS, value.c_str()),
        e_book_query_field_test(E_CONTACT_FAMILY_NAME, E_BOOK_QUERY_CONTAINS, value.c_str()),
        e_book_query_field_test(E_CONTACT_ORG, E_BOOK_QUERY_CONTAINS, value.c_str()),
    };
    // TRUE makes the combined query take over the four parts, so they are not released here.
    const std::string sexp = queryText(e_book_query_or(4, parts, TRUE));
    for (const State::Book &book : state_->books)
        if (!state_->query(book, sexp, out, error)) return false;
    return true;
}

bool EdsAddressBooks::findByNumber(std::string_view number, const std::string &country, std::vector<ContactRecord> *out,
                                   std::string *error)
{
    std::optional<ReadNumber> dialled = readNumber(number, country);
    // A number that cannot be read matches nobody, which is an empty success and not an error.
    if (!dialled) return true;
    // The candidates from the books' summary of numbers, each book's own SQL
    // on its table of numbers (no contact is read whole for it), then each
    // candidate's numbers read exactly. A book that cannot run the pattern
    // gives its own phone-number matching's candidates instead.
    const std::string pattern = candidatePattern(*dialled);
    const std::string sexp =
        queryText(e_book_query_field_test(E_CONTACT_TEL, E_BOOK_QUERY_REGEX_NORMAL, pattern.c_str()));
    // Stays empty when the library was built without phone-number support, and the second query is
    // then skipped.
    const std::string own =
        e_phone_number_is_supported()
            ? queryText(e_book_query_field_test(E_CONTACT_TEL, E_BOOK_QUERY_EQUALS_NATIONAL_PHONE_NUMBER,
                                                dialled->e164.c_str()))
            : "";
    for (const State::Book &book : state_->books) {
        std::vector<ContactRecord> candidates;
        bool invalid = false;
        if (!state_->query(book, sexp, &candidates, error, &invalid)) return false;
        // Passing invalid again means that a book refusing this query too simply adds no
        // candidates, and the search goes on with the next book.
        if (invalid && !own.empty() && !state_->query(book, own, &candidates, error, &invalid)) return false;
        for (ContactRecord &c : candidates) {
            // Decides on the exact numbers, as a candidate may have matched the pattern only
            // loosely. Entries with a problem cannot be dialled and are passed over.
            bool same = std::any_of(c.phones.begin(), c.phones.end(), [&](const PhoneEntry &p) {
                if (!p.problem.empty()) return false;
                std::optional<ReadNumber> stored = readNumber(p.number, country);
                return stored && sameNumber(*stored, *dialled);
            });
            // Added once per contact, even when several of its numbers match. Moving is fine
            // because candidates is discarded after each book.
            if (same) out->push_back(std::move(c));
        }
    }
    return true;
}

}  // namespace qd::host

#include "contacts/address_book.h"

#include "contacts/vcard.h"

#include <libebook/libebook.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace qd::host {

namespace {

using Clock = std::chrono::steady_clock;

// One asynchronous call. A call given up on is abandoned: its callback, if
// it ever comes, frees it.
struct Call {
    GAsyncResult *result = nullptr;
    bool abandoned = false;
};

void finished(GObject *, GAsyncResult *result, gpointer data)
{
    Call *call = static_cast<Call *>(data);
    if (call->abandoned) {
        delete call;
        return;
    }
    call->result = G_ASYNC_RESULT(g_object_ref(result));
}

gboolean expire(gpointer flag)
{
    *static_cast<bool *>(flag) = true;
    return G_SOURCE_REMOVE;
}

// The calls of one connection run on a main context of their own, until a
// deadline: no call waits past it.
class Loop {
public:
    explicit Loop(Clock::time_point deadline) : context_(g_main_context_new()), cancel_(g_cancellable_new())
    {
        g_main_context_push_thread_default(context_);
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        timer_ = g_timeout_source_new(guint(std::max<long long>(left, 0)));
        g_source_set_callback(timer_, expire, &expired_, nullptr);
        g_source_attach(timer_, context_);
    }
    ~Loop()
    {
        g_source_destroy(timer_);
        g_source_unref(timer_);
        g_main_context_pop_thread_default(context_);
        g_object_unref(cancel_);
        g_main_context_unref(context_);
    }
    Loop(const Loop &) = delete;
    Loop &operator=(const Loop &) = delete;

    GCancellable *cancellable() const { return cancel_; }

    // The call's result once it is done; null when the deadline came first
    // (the call is then cancelled and given up).
    GAsyncResult *wait(Call *call)
    {
        while (!call->result && !expired_)
            g_main_context_iteration(context_, TRUE);
        if (call->result) return call->result;
        g_cancellable_cancel(cancel_);
        // A cancelled call answers at once; one that does not is left behind.
        bool grace = false;
        GSource *t = g_timeout_source_new(50);
        g_source_set_callback(t, expire, &grace, nullptr);
        g_source_attach(t, context_);
        while (!call->result && !grace)
            g_main_context_iteration(context_, TRUE);
        g_source_destroy(t);
        g_source_unref(t);
        if (call->result) {
            g_object_unref(call->result);
            delete call;
        } else {
            call->abandoned = true;
        }
        return nullptr;
    }

private:
    GMainContext *context_;
    GCancellable *cancel_;
    GSource *timer_ = nullptr;
    bool expired_ = false;
};

std::string messageOf(GError *e)
{
    std::string text = e ? e->message : "unknown error";
    if (e && g_dbus_error_is_remote_error(e)) {
        gchar *name = g_dbus_error_get_remote_error(e);
        std::string remote = name ? name : "";
        g_free(name);
        if (remote == "org.freedesktop.DBus.Error.ServiceUnknown") {
            g_error_free(e);
            return "the desktop session has no address-book service";
        }
        g_dbus_error_strip_remote_error(e);
        text = e->message;
    }
    if (e) g_error_free(e);
    return text;
}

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
    if (!reader.next(&record)) {
        const char *name = static_cast<const char *>(e_contact_get_const(contact, E_CONTACT_FULL_NAME));
        record = ContactRecord{};
        record.name = name && *name ? name : "(no name)";
        record.warnings.push_back(reader.error().empty() ? book + ": a contact without a vCard" : reader.error());
    }
    g_free(text);
    record.line = 0;
    record.book = book;
    return record;
}

}  // namespace

class EdsAddressBooks : public AddressBooks {
public:
    struct State;
    explicit EdsAddressBooks(std::unique_ptr<State> state);
    ~EdsAddressBooks() override;
    std::vector<std::string> names() const override;
    const std::vector<std::string> &warnings() const override;
    bool forEach(std::size_t book, const std::function<bool(const ContactRecord &)> &each, std::string *error) override;
    bool findByName(std::string_view text, std::vector<ContactRecord> *out, std::string *error) override;
    bool findByNumber(std::string_view number, std::vector<ContactRecord> *out, std::string *error) override;

private:
    std::unique_ptr<State> state_;
};

struct EdsAddressBooks::State {
    explicit State(Clock::time_point deadline) : loop(deadline) {}
    ~State()
    {
        for (Book &b : books)
            g_object_unref(b.client);
        if (registry) g_object_unref(registry);
    }

    struct Book {
        std::string name;
        EBookClient *client;
    };

    // The contacts of one book that sexp finds; an invalid query finds none
    // when invalidIsNone.
    bool query(const Book &book, const std::string &sexp, bool invalidIsNone, std::vector<ContactRecord> *out,
               std::string *error);

    Loop loop;
    ESourceRegistry *registry = nullptr;
    std::vector<Book> books;
    std::vector<std::string> warnings;
};

bool EdsAddressBooks::State::query(const Book &book, const std::string &sexp, bool invalidIsNone,
                                   std::vector<ContactRecord> *out, std::string *error)
{
    Call *call = new Call;
    e_book_client_get_contacts(book.client, sexp.c_str(), loop.cancellable(), finished, call);
    GAsyncResult *result = loop.wait(call);
    if (!result) {
        *error = "the address book \"" + book.name + "\" did not answer in time";
        return false;
    }
    GSList *contacts = nullptr;
    GError *e = nullptr;
    gboolean ok = e_book_client_get_contacts_finish(book.client, result, &contacts, &e);
    g_object_unref(result);
    delete call;
    if (!ok) {
        if (invalidIsNone && e && g_error_matches(e, E_CLIENT_ERROR, E_CLIENT_ERROR_INVALID_QUERY)) {
            g_error_free(e);
            return true;
        }
        *error = "the address book \"" + book.name + "\" could not be searched: " + messageOf(e);
        return false;
    }
    for (GSList *l = contacts; l; l = l->next)
        out->push_back(recordOf(E_CONTACT(l->data), book.name));
    g_slist_free_full(contacts, g_object_unref);
    return true;
}

EdsAddressBooks::EdsAddressBooks(std::unique_ptr<State> state) : state_(std::move(state)) {}

EdsAddressBooks::~EdsAddressBooks() = default;

extern "C" __attribute__((visibility("default"))) AddressBooks *quilldialOpenAddressBooks(long long timeoutMs,
                                                                                          std::string *error)
{
    auto fail = [&](const std::string &why) -> AddressBooks * {
        *error = "no desktop address book available (" + why + ")";
        return nullptr;
    };
    using State = EdsAddressBooks::State;
    auto state = std::make_unique<State>(Clock::now() + std::chrono::milliseconds(timeoutMs));
    const std::string slow = "the address-book service did not answer within " + std::to_string(timeoutMs) + " ms";

    Call *call = new Call;
    e_source_registry_new(state->loop.cancellable(), finished, call);
    GAsyncResult *result = state->loop.wait(call);
    if (!result) return fail(slow);
    GError *e = nullptr;
    state->registry = e_source_registry_new_finish(result, &e);
    g_object_unref(result);
    delete call;
    if (!state->registry) return fail(messageOf(e));
    // A registry without a service behind it knows no source at all.
    GList *known = e_source_registry_list_sources(state->registry, nullptr);
    bool empty = !known;
    g_list_free_full(known, g_object_unref);
    if (empty) return fail("the desktop session has no address-book service");

    // Every enabled book, each connected without waiting for a remote store
    // (a book that is not connected answers from what it keeps).
    // The built-in book first, then the others by name.
    GList *sources = e_source_registry_list_enabled(state->registry, E_SOURCE_EXTENSION_ADDRESS_BOOK);
    std::vector<ESource *> ordered;
    for (GList *l = sources; l; l = l->next)
        ordered.push_back(E_SOURCE(l->data));
    std::stable_sort(ordered.begin(), ordered.end(), [](ESource *a, ESource *b) {
        bool aBuiltIn = std::string_view(e_source_get_uid(a)) == "system-address-book";
        bool bBuiltIn = std::string_view(e_source_get_uid(b)) == "system-address-book";
        if (aBuiltIn != bBuiltIn) return aBuiltIn;
        return nameKey(e_source_get_display_name(a)) < nameKey(e_source_get_display_name(b));
    });
    std::vector<std::pair<ESource *, Call *>> connecting;
    for (ESource *source : ordered) {
        Call *c = new Call;
        e_book_client_connect(source, guint32(-1), state->loop.cancellable(), finished, c);
        connecting.emplace_back(source, c);
    }
    bool late = false;
    for (auto &[source, c] : connecting) {
        std::string name = e_source_get_display_name(source);
        GAsyncResult *r = c->result;
        if (!r && !late) {
            r = state->loop.wait(c);  // gives the call up when it returns null
            late = !r;
        } else if (!r) {
            c->abandoned = true;
        }
        if (!r) {
            state->warnings.push_back("the address book \"" + name + "\" did not answer in time; left out");
            continue;
        }
        GError *ce = nullptr;
        EClient *client = e_book_client_connect_finish(r, &ce);
        g_object_unref(r);
        delete c;
        if (!client) {
            state->warnings.push_back("the address book \"" + name + "\" cannot be opened: " + messageOf(ce));
            continue;
        }
        state->books.push_back({name, E_BOOK_CLIENT(client)});
    }
    g_list_free_full(sources, g_object_unref);
    if (state->books.empty())
        return fail(state->warnings.empty() ? "no address book is enabled" : state->warnings.front());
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

bool EdsAddressBooks::forEach(std::size_t book, const std::function<bool(const ContactRecord &)> &each,
                              std::string *error)
{
    std::vector<ContactRecord> contacts;
    if (!state_->query(state_->books.at(book), queryText(e_book_query_any_field_contains("")), false, &contacts, error))
        return false;
    std::vector<std::pair<std::string, size_t>> order;
    order.reserve(contacts.size());
    for (size_t i = 0; i < contacts.size(); ++i)
        order.emplace_back(nameKey(contacts[i].name), i);
    std::stable_sort(order.begin(), order.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    for (const auto &[key, i] : order)
        if (!each(contacts[i])) break;
    return true;
}

bool EdsAddressBooks::findByName(std::string_view text, std::vector<ContactRecord> *out, std::string *error)
{
    const std::string value(text);
    EBookQuery *parts[] = {
        e_book_query_field_test(E_CONTACT_FULL_NAME, E_BOOK_QUERY_CONTAINS, value.c_str()),
        e_book_query_field_test(E_CONTACT_GIVEN_NAME, E_BOOK_QUERY_CONTAINS, value.c_str()),
        e_book_query_field_test(E_CONTACT_FAMILY_NAME, E_BOOK_QUERY_CONTAINS, value.c_str()),
        e_book_query_field_test(E_CONTACT_ORG, E_BOOK_QUERY_CONTAINS, value.c_str()),
    };
    const std::string sexp = queryText(e_book_query_or(4, parts, TRUE));
    for (const State::Book &book : state_->books)
        if (!state_->query(book, sexp, false, out, error)) return false;
    return true;
}

bool EdsAddressBooks::findByNumber(std::string_view number, std::vector<ContactRecord> *out, std::string *error)
{
    if (!e_phone_number_is_supported()) return true;
    const std::string value(number);
    const std::string sexp =
        queryText(e_book_query_field_test(E_CONTACT_TEL, E_BOOK_QUERY_EQUALS_NATIONAL_PHONE_NUMBER, value.c_str()));
    for (const State::Book &book : state_->books)
        if (!state_->query(book, sexp, true, out, error)) return false;
    return true;
}

}  // namespace qd::host

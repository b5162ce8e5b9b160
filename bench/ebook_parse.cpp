// The anchor of the contacts benchmark: a file of vCards read with
// libebook-contacts' own parser, as a program that needs each contact's name
// and numbers reads it. ebook_parse FILE prints the count of contacts and of
// numbers.
#include <libebook-contacts/libebook-contacts.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: ebook_parse FILE.vcf\n");
        return 1;
    }
    gchar *text = nullptr;
    gsize size = 0;
    GError *error = nullptr;
    if (!g_file_get_contents(argv[1], &text, &size, &error)) {
        std::fprintf(stderr, "ebook_parse: %s\n", error->message);
        return 1;
    }
    // One vCard after another: each ends at its END:VCARD line.
    long contacts = 0, numbers = 0;
    const char *card = text;
    const char *end = text + size;
    while (card < end) {
        const char *stop = std::strstr(card, "END:VCARD");
        if (!stop) break;
        stop += std::strlen("END:VCARD");
        while (stop < end && (*stop == '\r' || *stop == '\n'))
            ++stop;
        std::string one(card, size_t(stop - card));
        EContact *contact = e_contact_new_from_vcard(one.c_str());
        // Asking for the name and the numbers makes the contact parse.
        const char *name = static_cast<const char *>(e_contact_get_const(contact, E_CONTACT_FULL_NAME));
        GList *tels = e_contact_get_attributes(contact, E_CONTACT_TEL);
        for (GList *l = tels; l; l = l->next) {
            GList *values = e_vcard_attribute_get_values(static_cast<EVCardAttribute *>(l->data));
            if (values && values->data) ++numbers;
        }
        g_list_free_full(tels, reinterpret_cast<GDestroyNotify>(e_vcard_attribute_free));
        if (name) ++contacts;
        g_object_unref(contact);
        card = stop;
    }
    g_free(text);
    std::printf("%ld contacts, %ld numbers\n", contacts, numbers);
    return 0;
}

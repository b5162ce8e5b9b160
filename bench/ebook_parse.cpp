// The anchor of the contacts benchmark: a file of vCards read with
// libebook-contacts' own parser, as a program that needs each contact's name
// and numbers reads it. The file is read as a stream, one card at a time (the
// lines up to each END:VCARD, through a 64 KiB buffer), so its memory does
// not grow with the file; libebook-contacts has no reader of its own that
// takes less than a whole card. ebook_parse FILE prints the count of
// contacts and of numbers.
#include <libebook-contacts/libebook-contacts.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

namespace {

long gContacts = 0, gNumbers = 0;

void parseCard(const std::string &card)
{
    EContact *contact = e_contact_new_from_vcard(card.c_str());
    // Asking for the name and the numbers makes the contact parse.
    const char *name = static_cast<const char *>(e_contact_get_const(contact, E_CONTACT_FULL_NAME));
    GList *tels = e_contact_get_attributes(contact, E_CONTACT_TEL);
    for (GList *l = tels; l; l = l->next) {
        GList *values = e_vcard_attribute_get_values(static_cast<EVCardAttribute *>(l->data));
        if (values && values->data) ++gNumbers;
    }
    g_list_free_full(tels, reinterpret_cast<GDestroyNotify>(e_vcard_attribute_free));
    if (name) ++gContacts;
    g_object_unref(contact);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: ebook_parse FILE.vcf\n");
        return 1;
    }
    FILE *in = std::fopen(argv[1], "rb");
    if (!in) {
        std::fprintf(stderr, "ebook_parse: %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    static char buffer[64 * 1024];
    std::setvbuf(in, buffer, _IOFBF, sizeof buffer);
    // One vCard after another: each ends at its END:VCARD line. Text after
    // the last one is no card.
    std::string card;
    char *line = nullptr;
    size_t capacity = 0;
    ssize_t length;
    while ((length = getline(&line, &capacity, in)) > 0) {
        card.append(line, size_t(length));
        if (strncasecmp(line, "END:VCARD", 9) == 0) {
            parseCard(card);
            card.clear();
        }
    }
    const bool failed = std::ferror(in) != 0;
    std::free(line);
    std::fclose(in);
    if (failed) {
        std::fprintf(stderr, "ebook_parse: %s: read error\n", argv[1]);
        return 1;
    }
    std::printf("%ld contacts, %ld numbers\n", gContacts, gNumbers);
    return 0;
}

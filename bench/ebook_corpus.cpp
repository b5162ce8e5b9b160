// How libebook-contacts' vCard parser reads the peer corpus, beside the
// host's own reader: for each file, whether it is read or refused (and, when
// refused, whether a line is named), and whether the contacts, names and
// numbers that the file's peer expects come out.
//
//   ebook_corpus ../shared/peer-corpus
#include "contacts/vcard.h"

#include <libebook-contacts/libebook-contacts.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

// The form both readers' results are brought to, so that asExpected can judge either of them by
// the same rules.
struct Card {
    std::string name;
    // One entry for each TEL of the card, in the order the reader gives them; asExpected compares
    // by position, so the order counts.
    std::vector<std::string> tels;
};

std::string trimmed(const std::string &s)
{
    // Strips spaces and tabs only. Line breaks stay, and text that is all blanks gives an empty
    // string.
    size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// Brings a number to a form in which differences of punctuation don't count. Parameters are cut
// only behind a lower-case "tel:": in "tel:+49-30-123;ext=5" the semicolon is at 14, so 10
// characters from 4 on are kept, and "+4930123" comes out.
std::string withoutSeparators(std::string s)
{
    if (s.rfind("tel:", 0) == 0)
        s = s.substr(4, s.find(';') == std::string::npos ? std::string::npos : s.find(';') - 4);
    std::string out;
    for (char c : s)
        if (c != '-' && c != '.' && c != '(' && c != ')' && c != ' ') out += c;
    return out;
}

// Where the line that ends a vCard (END:VCARD in any case) ends, from at.
size_t endOfCard(const std::string &text, size_t at)
{
    while (at < text.size()) {
        size_t eol = text.find_first_of("\r\n", at);
        std::string line = text.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
        // One past the first line break character, so with CR LF this is the LF. The scan then
        // sees one empty line more, which matches nothing; ebookRead skips that LF after a card.
        size_t next = eol == std::string::npos ? text.size() : eol + 1;
        if (g_ascii_strcasecmp(trimmed(line).c_str(), "END:VCARD") == 0) return next;
        at = next;
    }
    // No END line from at on; ebookRead then decides whether the rest is a card or only line
    // breaks.
    return std::string::npos;
}

// The file as a program using libebook reads it: split after each END:VCARD
// line, each part parsed.
std::vector<Card> ebookRead(const std::string &text)
{
    std::vector<Card> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t stop = endOfCard(text, at);
        if (stop == std::string::npos) {
            // What is left: a card without END, which the parser still reads.
            if (trimmed(text.substr(at)).find_first_not_of("\r\n") == std::string::npos) break;
            // The whole rest becomes the last part, and the outer loop ends after it.
            stop = text.size();
        }
        std::string one = text.substr(at, stop - at);
        EContact *contact = e_contact_new_from_vcard(one.c_str());
        Card c;
        const char *fn = static_cast<const char *>(e_contact_get_const(contact, E_CONTACT_FULL_NAME));
        // The string belongs to the contact, so it is copied before the unref below. A card
        // without a name gives an empty one.
        c.name = fn ? fn : "";
        GList *tels = e_contact_get_attributes(contact, E_CONTACT_TEL);
        for (GList *l = tels; l; l = l->next) {
            // This list stays the attribute's own and is not freed here; the attributes themselves
            // are freed with tels.
            GList *values = e_vcard_attribute_get_values(static_cast<EVCardAttribute *>(l->data));
            std::string v;
            // Several values of one TEL become one string again, with semicolons between them:
            // "tel:+49" and "ext=5" give "tel:+49;ext=5", from which withoutSeparators can cut the
            // parameter.
            for (GList *x = values; x; x = x->next)
                v += (v.empty() ? "" : ";") + std::string(static_cast<char *>(x->data));
            c.tels.push_back(v);
        }
        g_list_free_full(tels, reinterpret_cast<GDestroyNotify>(e_vcard_attribute_free));
        g_object_unref(contact);
        out.push_back(c);
        at = stop;
        while (at < text.size() && (text[at] == '\r' || text[at] == '\n'))
            ++at;
    }
    return out;
}

// Records are handed back whatever *ok says, so the caller must look at *ok before it judges the
// cards.
std::vector<Card> ourRead(const std::string &path, bool *ok, std::string *error)
{
    std::vector<qd::host::ContactRecord> records;
    *ok = qd::host::readVCardFile(path, &records, error);
    std::vector<Card> out;
    for (const auto &r : records) {
        Card c;
        c.name = r.name;
        for (const auto &p : r.phones)
            c.tels.push_back(p.number);
        out.push_back(c);
    }
    return out;
}

// Whether the cards are what the peer expects.
bool asExpected(const json &entry, const std::vector<Card> &cards)
{
    if (entry.contains("ncards") && !entry["ncards"].is_null() && cards.size() != entry["ncards"].get<size_t>())
        return false;
    // Without a list of cards the count above is all that can be checked.
    if (!entry.contains("cards") || entry["cards"].is_null()) return true;
    const json &expected = entry["cards"];
    if (expected.size() != cards.size()) return false;
    for (size_t i = 0; i < expected.size(); ++i) {
        // A null name in the expectation means that the name is not compared.
        if (!expected[i]["name"].is_null() && trimmed(expected[i]["name"].get<std::string>()) != trimmed(cards[i].name))
            return false;
        const json &tels = expected[i]["tels"];
        if (tels.size() != cards[i].tels.size()) return false;
        for (size_t k = 0; k < tels.size(); ++k) {
            std::string want = tels[k]["value"].get<std::string>();
            bool uri = tels[k].value("uri", false);
            // A number marked as a URI is compared without separators, so "tel:+49-30-123" equals
            // "+4930123". Any other must match character by character apart from blanks around it:
            // "+49 30" is not "+4930".
            std::string got = uri ? withoutSeparators(cards[i].tels[k]) : trimmed(cards[i].tels[k]);
            if ((uri ? withoutSeparators(want) : trimmed(want)) != got) return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: ebook_corpus PEER-CORPUS-DIR\n");
        return 1;
    }
    const std::string dir = argv[1];
    std::ifstream in(dir + "/expect.json");
    if (!in) {
        std::fprintf(stderr, "ebook_corpus: cannot read %s/expect.json\n", dir.c_str());
        return 1;
    }
    json all = json::parse(in);
    // The two AsPeer counts run over all files, the other three only over those with the verdict
    // "invalid". A refusal of such a file adds to both kinds.
    int ebookAsPeer = 0, oursAsPeer = 0, rejectsWanted = 0, ebookRejects = 0, oursRejects = 0;
    for (const json &entry : all) {
        const std::string file = entry["file"].get<std::string>();
        const std::string verdict = entry["verdict"].get<std::string>();
        std::ifstream f(dir + "/" + file, std::ios::binary);
        std::ostringstream text;
        text << f.rdbuf();
        std::vector<Card> theirs = ebookRead(text.str());
        bool ok = false;
        std::string error;
        std::vector<Card> ours = ourRead(dir + "/" + file, &ok, &error);
        // libebook refuses nothing: a file it gets no card from is its only "refusal".
        bool ebookRefused = theirs.empty();
        const char *e = "", *o = "";
        if (verdict == "invalid") {
            ++rejectsWanted;
            ebookRejects += ebookRefused;
            oursRejects += !ok;
            e = ebookRefused ? "refused (no line)" : "READ";
            o = ok ? "READ" : "refused with its line";
            ebookAsPeer += ebookRefused;
            oursAsPeer += !ok;
        } else {
            // For a file that is not plainly invalid, being read is not enough: the cards must
            // match too.
            bool eGood = !ebookRefused && asExpected(entry, theirs);
            bool oGood = ok && asExpected(entry, ours);
            // Here a refusal also agrees with the peer, but a file read with other contents still
            // differs.
            if (verdict == "invalid-or-lenient") {
                eGood = eGood || ebookRefused;
                oGood = oGood || !ok;
            }
            ebookAsPeer += eGood;
            oursAsPeer += oGood;
            e = eGood ? "as the peer" : "DIFFERS";
            o = oGood ? "as the peer" : "DIFFERS";
        }
        std::printf("%-62s %-18s libebook: %-18s ours: %s\n", file.c_str(), verdict.c_str(), e, o);
    }
    std::printf("\n%zu files: libebook as the peer in %d, ours in %d; of %d files the peer refuses, libebook "
                "refuses %d, ours %d (each with its line)\n",
                all.size(), ebookAsPeer, oursAsPeer, rejectsWanted, ebookRejects, oursRejects);
    // Differences show only in the printed report; the exit status stays 0.
    return 0;
}

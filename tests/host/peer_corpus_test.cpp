// The vCard files of other projects' test suites, read as those projects
// expect: a file its peer reads gives the contacts, names and numbers the peer
// sees; a file its peer rejects is an error naming its line.
#include "contacts/vcard.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <regex>
#include <string>

namespace {

using nlohmann::json;
using qd::host::ContactRecord;

// Strips spaces and tabs at both ends: for " Ann " b is 1 and e is 3, so three characters are
// kept. Blank or empty input has no such b and gives "", which must be decided before substr.
std::string trimmed(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// A tel: URI's number as the reader gives it: its visual separators dropped.
std::string withoutSeparators(const std::string &s)
{
    std::string out;
    for (char c : s)
        if (c != '-' && c != '.' && c != '(' && c != ')' && c != ' ') out += c;
    return out;
}

// Compares the cards read with the peer's view of them. A missing or null ncards, cards or name
// means that there is nothing to compare for it. A failed ASSERT leaves this function but not the
// calling test, and the size checks must come before the loops that index both lists.
void expectCards(const json &entry, const std::vector<ContactRecord> &cards)
{
    if (entry.contains("ncards") && !entry["ncards"].is_null()) {
        EXPECT_EQ(cards.size(), entry["ncards"].get<size_t>());
    }
    if (!entry.contains("cards") || entry["cards"].is_null()) return;
    const json &expected = entry["cards"];
    ASSERT_EQ(cards.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("card " + std::to_string(i + 1));
        const json &card = expected[i];
        if (!card["name"].is_null()) {
            EXPECT_EQ(cards[i].name, trimmed(card["name"].get<std::string>()));
        }
        const json &tels = card["tels"];
        ASSERT_EQ(cards[i].phones.size(), tels.size());
        for (size_t k = 0; k < tels.size(); ++k) {
            const qd::host::PhoneEntry &phone = cards[i].phones[k];
            std::string value = tels[k]["value"].get<std::string>();
            EXPECT_EQ(phone.problem, "") << value;
            // A value marked as a URI is compared without its separators, so "+1-201" expects
            // "+1201"; a plain value keeps them and loses just the blanks around it.
            EXPECT_EQ(phone.number, tels[k].value("uri", false) ? withoutSeparators(value) : trimmed(value));
            if (tels[k].contains("ext")) {
                std::string note = "extension \"" + tels[k]["ext"].get<std::string>() +
                                   "\" left out: it is not dialled";
                EXPECT_EQ(phone.notes, std::vector<std::string>{note});
            }
        }
    }
}

TEST(PeerCorpus, EveryFileAsItsPeerReadsIt)
{
    const std::string dir = QD_PEER_CORPUS;
    std::ifstream in(dir + "/expect.json");
    ASSERT_TRUE(in) << dir << "/expect.json";
    json all = json::parse(in);
    // Pins the size of the list, so that a shortened expect.json cannot pass by checking fewer
    // files.
    ASSERT_EQ(all.size(), 80u);
    for (const json &entry : all) {
        const std::string file = entry["file"].get<std::string>();
        const std::string verdict = entry["verdict"].get<std::string>();
        SCOPED_TRACE(file + " (" + verdict + ")");
        const std::string path = dir + "/" + file;
        std::vector<ContactRecord> cards;
        std::string error;
        bool ok = qd::host::readVCardFile(path, &cards, &error);
        // The path is escaped to match literally, "a+b.vcf" becoming "a\+b\.vcf". As regex_match
        // covers the whole message, it must be the path, a line number and some text, as in
        // "a+b.vcf:12: text".
        const std::regex lineError(std::regex_replace(path, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                                   ":[0-9]+: .+");
        if (verdict == "valid" || verdict == "lenient") {
            EXPECT_TRUE(ok) << error;
        } else if (verdict == "invalid") {
            EXPECT_FALSE(ok);
        } else {
            // This verdict accepts either outcome, whereas an unknown one stops the test.
            // Whichever way the read went, the checks below still apply to its cards or its error.
            ASSERT_EQ(verdict, "invalid-or-lenient");
        }
        if (ok) {
            expectCards(entry, cards);
            for (const ContactRecord &c : cards)
                for (const std::string &w : c.warnings)
                    EXPECT_TRUE(std::regex_match(w, lineError)) << w;
        } else {
            EXPECT_TRUE(std::regex_match(error, lineError)) << error;
        }
    }
}

}  // namespace

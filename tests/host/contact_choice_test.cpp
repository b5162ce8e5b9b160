/*
 * Tests how a contact is found by name and how one of its numbers is picked. Names are folded to
 * keys, so a matcher that is offered records one after another can be asked for those that fit a
 * query and for their count. Phone entries pass through classifyPhone before a test sees them,
 * since defaultPhone chooses by the kind and preference set there; a fault in the first can
 * therefore show up in the tests of the second. Chosen numbers are zero-based indexes with -1 for
 * none, while phonePosition reads text that counts from one.
 */
#include "contacts/contact_choice.h"
#include "exact_text.h"

#include <gtest/gtest.h>

namespace {

using namespace qd::host;

TEST(NameKey, IgnoresCaseAndAccentsOnly)
{
    // Each pair gives one key: case, accents, precomposed or combining marks.
    const char *same[][2] = {
        {"Jürgen", "JURGEN"},
        {"Åsa Ström", "asa strom"},
        {"Zo\xC3\xAB", "Zoe\xCC\x88"},  // ë precomposed, then e + combining diaeresis
        {"Straße", "STRASSE"},
        {"Ἀθηνᾶ", "αθηνα"},
    };
    for (auto &p : same)
        EXPECT_EQ(nameKey(qdtest::exact(p[0])), nameKey(qdtest::exact(p[1]))) << p[0] << " / " << p[1];
    // Letters that are not a base letter with a mark stay apart.
    EXPECT_NE(nameKey(qdtest::exact("Jürgen")), nameKey(qdtest::exact("Jorgen")));
    // Ł has no Unicode decomposition into L and a combining mark, so dropping marks leaves it a
    // letter of its own.
    EXPECT_NE(nameKey(qdtest::exact("Łukasz")), nameKey(qdtest::exact("Lukasz")));
    EXPECT_EQ(nameKey(qdtest::exact("")), "");
}

// Gives the records line numbers from 1 in list order; fields other than name and line keep their
// defaults.
std::vector<ContactRecord> people(std::initializer_list<const char *> names)
{
    std::vector<ContactRecord> out;
    int line = 1;
    for (const char *n : names) {
        ContactRecord c;
        c.name = n;
        c.line = line++;
        out.push_back(c);
    }
    return out;
}

// Offers the records in list order and returns the names the matcher kept. The count is fetched
// separately because it also covers matches that were not kept.
std::vector<std::string> chosen(const std::vector<ContactRecord> &all, const char *query, std::size_t *count = nullptr)
{
    ContactMatcher m(query);
    for (const ContactRecord &c : all) m.offer(c);
    std::vector<std::string> names;
    for (const ContactRecord &c : m.matches()) names.push_back(c.name);
    if (count) *count = m.count();
    return names;
}

TEST(ContactMatcher, WholeNameFirstThenPartOfANameIgnoringCaseAndAccents)
{
    // The bare "Erik" comes after two names that contain it, so a matcher that settled for its
    // first partial match would fail the first check.
    auto all = people({"Erika Mustermann", "Erik Müller", "Jürgen Weiß", "Erik"});
    using V = std::vector<std::string>;
    // The whole name wins over names that hold it, wherever it stands.
    EXPECT_EQ(chosen(all, "erik"), V{"Erik"});
    EXPECT_EQ(chosen(all, "ERIK MULLER"), V{"Erik Müller"});
    // A part of a name, accents left out or not.
    EXPECT_EQ(chosen(all, "jurgen"), V{"Jürgen Weiß"});
    // The ß folds to ss in the key, so the query is found inside "Weiß" although the spelled
    // letters differ.
    EXPECT_EQ(chosen(all, "weiss"), V{"Jürgen Weiß"});
    EXPECT_EQ(chosen(all, "mann"), V{"Erika Mustermann"});
    // Several parts match: all of them, in their order.
    EXPECT_EQ(chosen(all, "mu"), (V{"Erika Mustermann", "Erik Müller"}));
    EXPECT_EQ(chosen(all, "gabi"), V{});
}

TEST(ContactMatcher, CountsEveryMatchButKeepsTheFirstFew)
{
    std::vector<ContactRecord> all;
    // "Person 0" to "Person 49" all contain the query and none equals it, so these are 50 partial
    // matches.
    for (int i = 0; i < 50; ++i) {
        ContactRecord c;
        c.name = "Person " + std::to_string(i);
        all.push_back(c);
    }
    std::size_t count = 0;
    auto names = chosen(all, "person", &count);
    EXPECT_EQ(count, 50u);
    // An assertion that ends the test here, because front() on an empty vector is undefined.
    ASSERT_EQ(names.size(), ContactMatcher::kKept);
    EXPECT_EQ(names.front(), "Person 0");
    // A whole name found late replaces the partial matches kept before it.
    ContactRecord exact;
    exact.name = "PERSON";
    all.push_back(exact);
    // The 50 partial matches counted earlier are dropped along with the kept ones: the count falls
    // back to 1 rather than reaching 51.
    EXPECT_EQ(chosen(all, "person", &count), std::vector<std::string>{"PERSON"});
    EXPECT_EQ(count, 1u);
}

PhoneEntry phone(std::vector<std::string> types, int preference = 0, std::string problem = "")
{
    PhoneEntry p;
    p.number = "1";
    p.types = std::move(types);
    p.preference = preference;
    p.problem = std::move(problem);
    // Has to come last, as it works from the types and preference set above.
    classifyPhone(&p);
    return p;
}

TEST(ClassifyPhone, KindAndLabelFromTypes)
{
    struct Case {
        std::vector<std::string> types;
        PhoneKind kind;
        const char *label;
    };
    for (const Case &c : {
             Case{{}, PhoneKind::Voice, "other"},
             Case{{"work", "voice"}, PhoneKind::Voice, "work"},
             Case{{"cell"}, PhoneKind::Voice, "mobile"},
             Case{{"home", "fax"}, PhoneKind::Fax, "home fax"},
             Case{{"fax", "work"}, PhoneKind::Fax, "work fax"},
             Case{{"fax"}, PhoneKind::Fax, "fax"},
             Case{{"pager"}, PhoneKind::Pager, "pager"},
             Case{{"modem"}, PhoneKind::Modem, "modem"},
             Case{{"bbs"}, PhoneKind::Modem, "modem"},
             // Marked for voice as well: a voice number.
             Case{{"fax", "voice"}, PhoneKind::Voice, "other"},
             Case{{"main", "pref"}, PhoneKind::Voice, "main"},
         }) {
        PhoneEntry p = phone(c.types);
        EXPECT_EQ(p.kind, c.kind) << testing::PrintToString(c.types);
        EXPECT_EQ(p.label, c.label) << testing::PrintToString(c.types);
    }
    // A "pref" type stands for preference 1 where none was given; an explicit 5 is kept, and 0
    // means no preference.
    EXPECT_EQ(phone({"pref"}).preference, 1);
    EXPECT_EQ(phone({"pref"}, 5).preference, 5);
    EXPECT_EQ(phone({"home"}).preference, 0);
}

TEST(DefaultPhone, PreferredVoiceElseFirstVoiceNeverFaxPagerOrModem)
{
    struct Case {
        const char *what;
        std::vector<PhoneEntry> phones;
        int expected;
    };
    // In "lowest PREF" the preferences are 2, 0 and 1, and index 2 wins: 0 counts as unset, not as
    // the lowest. In "preferred fax" the preference does not help, since the kind is checked too.
    for (const Case &c : {
             Case{"no numbers", {}, -1},
             Case{"first voice", {phone({"work"}), phone({"cell"})}, 0},
             Case{"fax first", {phone({"fax"}), phone({"home"})}, 1},
             Case{"TYPE=pref", {phone({"work"}), phone({"cell", "pref"})}, 1},
             Case{"lowest PREF", {phone({"work"}, 2), phone({"home"}), phone({"cell"}, 1)}, 2},
             Case{"preferred fax", {phone({"fax", "pref"}), phone({"pager"}), phone({"home"})}, 2},
             Case{"only fax, pager, modem", {phone({"fax"}), phone({"pager"}), phone({"modem"})}, -1},
             Case{"unusable skipped", {phone({"work"}, 1, "bad tel: URI"), phone({"home"})}, 1},
             Case{"fax with voice", {phone({"fax", "voice"})}, 0},
         }) {
        ContactRecord contact;
        contact.phones = c.phones;
        EXPECT_EQ(defaultPhone(contact), c.expected) << c.what;
    }
}

TEST(PhonePosition, AWholeNumberFromOneToTheCount)
{
    EXPECT_EQ(phonePosition(qdtest::exact("1"), 2), 0);
    EXPECT_EQ(phonePosition(qdtest::exact("2"), 2), 1);
    // Kept in 16 bits, 65537 would wrap to 1 and give position 0.
    EXPECT_EQ(phonePosition(qdtest::exact("65537"), 70000), 65536);
    for (const char *bad : {"0", "3", "", "x", "-1", "+1", " 1", "1.0", "99999999999999999999"})
        EXPECT_EQ(phonePosition(qdtest::exact(bad), 2), -1) << bad;
}

}  // namespace

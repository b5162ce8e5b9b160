// The address books' reading of numbers with the user's country: which
// stored forms are the number dialled, and that the books' candidate query
// finds every one of them.
#include "contacts/phone_match.h"

#include <gtest/gtest.h>
#include <libedataserver/libedataserver.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using qd::host::candidatePattern;
using qd::host::ReadNumber;
using qd::host::readNumber;
using qd::host::sameNumber;

// Whether the book's summary value of stored (as the book normalizes it)
// matches the candidate pattern of dialled, as the book's own query does.
bool candidate(const std::string &stored, const ReadNumber &dialled)
{
    gchar *normal = e_util_utf8_normalize(stored.c_str());
    gchar *pattern = e_util_utf8_normalize(candidatePattern(dialled).c_str());
    GRegex *regex = g_regex_new(pattern, GRegexCompileFlags(0), GRegexMatchFlags(0), nullptr);
    bool found = regex && normal && g_regex_match(regex, normal, GRegexMatchFlags(0), nullptr);
    if (regex) g_regex_unref(regex);
    g_free(pattern);
    g_free(normal);
    return found;
}

struct Case {
    const char *stored;
    bool same;
};

// Each stored form against the number dialled, both read with the country.
void expectAgainst(const char *dialledText, const char *country, const std::vector<Case> &cases)
{
    std::optional<ReadNumber> dialled = readNumber(dialledText, country);
    ASSERT_TRUE(dialled) << dialledText;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.stored) + " against " + dialledText + " in " + country);
        std::optional<ReadNumber> stored = readNumber(c.stored, country);
        bool same = stored && sameNumber(*stored, *dialled);
        EXPECT_EQ(same, c.same) << (stored ? stored->e164 : "(not a number)") << " / " << dialled->e164;
        // The books' candidates hold every stored form of the number.
        if (c.same) {
            EXPECT_TRUE(candidate(c.stored, *dialled));
        }
    }
}

TEST(PhoneMatch, EveryFormOfTheNumberIsItAndAnotherCountrysNeverIs)
{
    const std::vector<Case> german = {
        {"030 9876543", true},
        {"+49 30 9876543", true},
        {"0049 30 9876543", true},
        {"+49 (0)30 9876543", true},
        {"(030) 98 76 54 3", true},
        {"0 30 / 98 76 54-3", true},
        {"+49-30-98765-43", true},
        {"+49.30.9876543", true},
        {"tel:+49-30-9876543", true},
        {"tel:0049-30-9876543", true},
        {"tel:9876543;phone-context=+49-30", true},
        {"\xef\xbc\x90\xef\xbc\x93\xef\xbc\x90 9876543", true},  // full-width digits
        {"+49 30 9876543 ext. 12", true},                        // an extension still reaches it
        {"+43 30 9876543", false},
        {"0043 30 9876543", false},
        {"tel:+43-30-9876543", false},
        {"+49 30 98765432", false},
        {"+49 89 9876543", false},
        {"030 9876544", false},
        {"49 30 9876543", false},  // a country code without "+" or 00 is only a guess
        {"not a number", false},
        {"", false},
    };
    for (const char *dialled : {"+49 30 9876543", "030 9876543", "tel:+49-30-9876543", "0049309876543"})
        expectAgainst(dialled, "DE", german);

    // Read with Austria's rules, the national form is the Austrian number.
    expectAgainst("+43 30 9876543", "AT",
                  {{"030 9876543", true},
                   {"+43 30 9876543", true},
                   {"0043 30 9876543", true},
                   {"+49 30 9876543", false},
                   {"0049 30 9876543", false}});
}

TEST(PhoneMatch, ALinkOfAnotherCountryNeverNamesANationalContact)
{
    const std::vector<Case> bank = {{"030 12345678", false}, {"+49 30 12345678", false}, {"030-12345678", false}};
    expectAgainst("tel:+882-30-12345678", "DE", bank);
    expectAgainst("tel:+43-30-12345678", "DE", bank);
    expectAgainst("+882 30 12345678", "DE", bank);
    expectAgainst("tel:030-12345678", "DE", {{"030 12345678", true}, {"+49 30 12345678", true}});
}

TEST(PhoneMatch, WithoutACountryOnlyNumbersWithTheirCountryCodeAreRead)
{
    EXPECT_FALSE(readNumber("030 9876543", ""));
    EXPECT_FALSE(readNumber("0049 30 9876543", ""));
    expectAgainst("+49 30 9876543", "",
                  {{"+49 30 9876543", true}, {"tel:+49-30-9876543", true}, {"030 9876543", false}});
}

TEST(PhoneMatch, TwoDifferentExtensionsAreTwoNumbers)
{
    expectAgainst("+49 30 1234 ext. 99", "DE",
                  {{"+49 30 1234 ext. 99", true}, {"+49 30 1234", true}, {"+49 30 1234 ext. 10", false}});
}

TEST(PhoneMatch, TheCandidatesAreTheLastDigitsOfTheNationalNumber)
{
    std::optional<ReadNumber> n = readNumber("+49 30 9876543", "DE");
    ASSERT_TRUE(n);
    EXPECT_EQ(n->e164, "+49309876543");
    EXPECT_EQ(n->national, "309876543");
    EXPECT_EQ(candidatePattern(*n), "9[^0-9]*8[^0-9]*7[^0-9]*6[^0-9]*5[^0-9]*4[^0-9]*3");
    // A short number: all of it.
    n = readNumber("+49 30 12", "DE");
    ASSERT_TRUE(n);
    EXPECT_EQ(candidatePattern(*n), "3[^0-9]*0[^0-9]*1[^0-9]*2");
    // Italy keeps its leading zero in the national number.
    n = readNumber("+39 06 1234 5678", "IT");
    ASSERT_TRUE(n);
    EXPECT_EQ(n->e164, "+390612345678");
    EXPECT_TRUE(candidate("06 1234 5678", *n));
}

}  // namespace

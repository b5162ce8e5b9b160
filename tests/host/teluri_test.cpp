/*
 * Checks how tel: URIs are recognised and taken apart by isTelUri and parseTelUri. Two tables
 * drive most of it: one of URIs that must give a number and at most one note on what was left out,
 * one of URIs that must be refused with a given reason. Single tests then cover the form shown to
 * people, several parameters at once, the limits on notes and the scheme check. The URIs are
 * passed through qdtest::exact, and the results come back in a TelNumber or an error text.
 */
#include "contacts/teluri.h"
#include "exact_text.h"

#include "case_names.h"

#include <gtest/gtest.h>

namespace {

using qd::host::isTelUri;
using qd::host::parseTelUri;
using qd::host::TelNumber;

// A row of the accepted URIs. A null note is a demand too: the parse must then leave no notes at
// all, so a row whose parameter is dropped has to name part of the note.
struct Good {
    const char *uri;
    const char *number;
    const char *note;  // a part of the one note expected, or null for none
};

class TelUriGood : public testing::TestWithParam<Good> {};

TEST_P(TelUriGood, GivesTheNumberAndSaysWhatIsLeftOut)
{
    const Good &c = GetParam();
    TelNumber tel;
    std::string error;
    ASSERT_TRUE(parseTelUri(qdtest::exact(c.uri), &tel, &error)) << error;
    EXPECT_EQ(tel.number, c.number);
    if (c.note) {
        // This is an ASSERT because the next line reads notes[0], which does not exist in an empty
        // vector.
        ASSERT_EQ(tel.notes.size(), 1u);
        EXPECT_NE(tel.notes[0].find(c.note), std::string::npos) << tel.notes[0];
    } else {
        // The streamed text is evaluated only when the expectation fails, that is, when there is a
        // first note, so notes[0] is not read from an empty vector.
        EXPECT_TRUE(tel.notes.empty()) << tel.notes[0];
    }
}

// Escapes are decoded before separators are dropped: "%2B49%2030%201234" becomes "+49 30 1234" and
// then "+49301234". "*" and "#" are dialled and stay. A context that is a domain adds nothing to
// the number and leaves a note, while a numeric one is put in front: "+49-30" and "1234" give
// "+49301234", without a note.
INSTANTIATE_TEST_SUITE_P(
    Cases, TelUriGood,
    testing::Values(Good{"tel:+49-30-1234", "+49301234", nullptr}, Good{"TEL:+49.30.1234", "+49301234", nullptr},
                    Good{"Tel:+49 (30) 1234", "+49301234", nullptr},
                    Good{"tel:%2B49%2030%201234", "+49301234", nullptr},
                    Good{"tel:+49%2d30%2D1234", "+49301234", nullptr}, Good{"tel://+49301234", "+49301234", nullptr},
                    Good{"tel://+49301234/", "+49301234", nullptr}, Good{"  tel:+49301234\n", "+49301234", nullptr},
                    Good{"tel:0301234", "0301234", nullptr}, Good{"tel:*31#0301234", "*31#0301234", nullptr},
                    // A global context goes in front of a local number.
                    Good{"tel:1234;phone-context=+49-30", "+49301234", nullptr},
                    Good{"tel:1234;PHONE-CONTEXT=%2B49-30", "+49301234", nullptr},
                    Good{"tel:1234;phone-context=example.com", "1234", "\"example.com\" ignored"},
                    // A domain's labels may begin with a digit, its top label with a letter only.
                    Good{"tel:1234;phone-context=2n.example.com.", "1234", "\"2n.example.com.\" ignored"},
                    Good{"tel:1234;phone-context=a-b.c1", "1234", "\"a-b.c1\" ignored"},
                    Good{"tel:+1-201-555-0123;phone-context=+1", "+12015550123", "already global"},
                    Good{"tel:+49301234;ext=55", "+49301234", "extension \"55\" left out"},
                    Good{"tel:+49301234;EXT=55", "+49301234", "extension \"55\" left out"},
                    Good{"tel:+49301234;isub=7", "+49301234", "subaddress \"7\" left out"},
                    Good{"tel:+49301234;x-line=2", "+49301234", "parameter \"x-line=2\" left out"},
                    Good{"tel:+49301234;ext=1%2023", "+49301234", "extension \"1 23\""},
                    // Decoded values reach the terminal with their control characters escaped.
                    Good{"tel:+49301234;ext=%1B[2J%07", "+49301234", "extension \"\\x1b[2J\\x07\" left out"},
                    Good{"tel:+49301234;x=%1B]0%3Bt%07", "+49301234", "parameter \"x=\\x1b]0;t\\x07\" left out"}),
    qdtest::caseNames(&Good::uri));

// The number as people are shown it: as the link writes it, its visual
// separators as spaces, a global context before a local number.
TEST(TelUri, ShowsTheNumberAsTheLinkWritesIt)
{
    // Only the separators change in the shown form, so the "(0)" of "+49%20(0)89-1234567" stays
    // although it was decoded from an escaped URI. A number written without separators is not
    // grouped: "+490891234567" is shown as it is.
    for (const auto &[uri, shown] : std::vector<std::pair<std::string, std::string>>{
             {"tel:+49-30-9876543", "+49 30 9876543"},
             {"tel:+49.30.9876543;ext=5", "+49 30 9876543"},
             {"tel:+49%20(0)89-1234567", "+49 (0)89 1234567"},
             {"tel:+490891234567", "+490891234567"},
             {"tel:1234;phone-context=+49-30", "+49 30 1234"},
             {"tel:*100#", "*100#"},
         }) {
        TelNumber tel;
        std::string error;
        ASSERT_TRUE(parseTelUri(qdtest::exact(uri), &tel, &error)) << uri << ": " << error;
        EXPECT_EQ(tel.shown, shown) << uri;
    }
}

TEST(TelUri, LeavesOutEveryParameterAndDecodesAfterSplitting)
{
    TelNumber tel;
    std::string error;
    // The context "+49-30-1234" before "7042" gives "+493012347042". It is used rather than left
    // out, so the two notes are those for ext and isub.
    ASSERT_TRUE(parseTelUri(qdtest::exact("tel:7042;phone-context=+49-30-1234;ext=9;isub=1"), &tel, &error)) << error;
    EXPECT_EQ(tel.number, "+493012347042");
    EXPECT_EQ(tel.notes.size(), 2u);
    // An escaped ";" is a character of the number, not a separator.
    EXPECT_FALSE(parseTelUri(qdtest::exact("tel:+49301234%3Bext=9"), &tel, &error));
    // Had the URI been decoded before it was split, "%3Bext=9" would have become a parameter and
    // the parse would have succeeded. Split first, the ";" ends up inside the number and is
    // refused there.
    EXPECT_NE(error.find("\";\" is not part of a telephone number"), std::string::npos) << error;
}

// A row of the refused URIs. The reason may stand anywhere in the message, so a row can quote just
// the part that tells its failure from the others.
struct Bad {
    const char *uri;
    const char *reason;
};

class TelUriBad : public testing::TestWithParam<Bad> {};

TEST_P(TelUriBad, IsRefusedWithItsReason)
{
    const Bad &c = GetParam();
    TelNumber tel;
    std::string error;
    EXPECT_FALSE(parseTelUri(qdtest::exact(c.uri), &tel, &error));
    // rfind with position 0 matches at the very start or not at all, so this checks a prefix.
    EXPECT_EQ(error.rfind("bad tel: URI \"", 0), 0u) << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    // The message quotes input that may hold escape sequences, and these must arrive escaped. The
    // cast matters where char is signed: a byte from 0x80 up would otherwise be negative and fail
    // the comparison.
    for (char ch : error)
        EXPECT_GE(static_cast<unsigned char>(ch), 0x20) << "a control character in the reason: " << error;
}

// Several rows differ by where the same fault sits. "%2G" has a wrong digit and "%2" is cut short;
// "*31#" may be dialled alone, but not after the context "+49", as a global number holds digits
// after its "+".
INSTANTIATE_TEST_SUITE_P(
    Cases, TelUriBad,
    testing::Values(
        Bad{"tel:", "no number"}, Bad{"tel:;ext=1", "no number"}, Bad{"tel:+49%2G", "invalid percent escape \"%2G\""},
        Bad{"tel:+4930%2", "invalid percent escape \"%2\""}, Bad{"tel:+49301234;ext=%", "invalid percent escape"},
        Bad{"tel:+49+30", "\"+\" may only begin the number"},
        Bad{"tel:+49ABC", "\"A\" is not part of a telephone number"},
        // A global number is "+" and digits, a local one digits, "*" and "#".
        Bad{"tel:abc;phone-context=+49", "\"a\" cannot be dialled"}, Bad{"tel:12AB", "\"A\" cannot be dialled"},
        Bad{"tel:*31#;phone-context=+49", "phone-context \"+49\" may hold only digits"},
        Bad{"tel:+49%1B[2J", "byte 0x1b is not part"},
        Bad{"tel:1234;phone-context=%1Bexample.com", "phone-context \"\\x1bexample.com\" is neither"},
        Bad{"tel:12\x1b[2J", "URI \"tel:12\\x1b[2J\""}, Bad{"tel:+", "no digits"}, Bad{"tel:-.()", "no digits"},
        Bad{"tel:+49%C3%A9", "byte 0xc3 is not part"}, Bad{"tel:+49301234?call", "\"?\" is not allowed"},
        Bad{"tel:1234;phone-context=", "phone-context has no value"},
        Bad{"tel:1234;phone-context=+49;phone-context=+1", "given twice"},
        Bad{"tel:1234;phone-context=+4x", "phone-context:"},
        Bad{"tel:1234;phone-context=a b", "neither a number nor a domain"},
        // Neither a global number ("+" first) nor a domain name (its top label begins with a letter).
        Bad{"tel:555-1234;phone-context=1-331", "phone-context \"1-331\" is neither a number nor a domain"},
        Bad{"tel:1234;phone-context=example.1com", "neither a number nor a domain"},
        Bad{"tel:1234;phone-context=a-.com", "neither a number nor a domain"},
        Bad{"tel:1234;phone-context=-a.com", "neither a number nor a domain"},
        Bad{"tel:1234;phone-context=a..com", "neither a number nor a domain"},
        Bad{"tel:1234;phone-context=.", "neither a number nor a domain"},
        Bad{"tel:+49301234;=5", "a parameter has no name"}, Bad{"mailto:a@b", "does not begin with \"tel:\""},
        Bad{"te:+49", "does not begin with \"tel:\""}),
    qdtest::caseNames(&Bad::uri));

// However many parameters a URI holds, the notes stay few: the first ten
// are named, the rest counted; a long value is shown cut.
TEST(TelUri, ManyParametersAreSummarisedAndLongValuesCut)
{
    // One ext and 65,000 times "a" make 65,001 parameters. Ten are named and 64,991 counted, so
    // there are eleven notes; notes[9] is the ninth "a".
    std::string uri = "tel:+49-30-1234;ext=5";
    for (int i = 0; i < 65000; ++i)
        uri += ";a";
    TelNumber tel;
    std::string error;
    ASSERT_TRUE(parseTelUri(qdtest::exact(uri), &tel, &error)) << error;
    EXPECT_EQ(tel.number, "+49301234");
    ASSERT_EQ(tel.notes.size(), 11u);
    EXPECT_EQ(tel.notes[0], "extension \"5\" left out: it is not dialled");
    EXPECT_EQ(tel.notes[9], "parameter \"a\" left out: it is not dialled");
    EXPECT_EQ(tel.notes[10], "and 64,991 more parameters left out: they are not dialled");

    // Exactly ten: no summary; eleven: "1 more parameter".
    for (int extra : {10, 11}) {
        // tel still holds the eleven notes of the parse before, so the sizes checked here also
        // require that parseTelUri replaces the notes and does not add to them.
        std::string some = "tel:+49301234";
        for (int i = 0; i < extra; ++i)
            some += ";x" + std::to_string(i);
        ASSERT_TRUE(parseTelUri(qdtest::exact(some), &tel, &error)) << error;
        ASSERT_EQ(tel.notes.size(), extra == 10 ? 10u : 11u) << some;
        if (extra == 11) {
            EXPECT_EQ(tel.notes.back(), "and 1 more parameter left out: it is not dialled");
        }
    }

    // The value is cut to 40 characters and "...", so the note stays short however long the URI
    // is.
    std::string value(100000, '7');
    ASSERT_TRUE(parseTelUri(qdtest::exact("tel:+49301234;ext=" + value), &tel, &error)) << error;
    ASSERT_EQ(tel.notes.size(), 1u);
    EXPECT_EQ(tel.notes[0], "extension \"" + std::string(40, '7') + "...\" left out: it is not dialled");
}

TEST(TelUri, SchemeIsRecognisedInAnyCase)
{
    // Leading blanks are skipped, and the colon is part of the scheme: "tel" alone and "telx:1"
    // are not tel: URIs. The check does not validate the number.
    EXPECT_TRUE(isTelUri(qdtest::exact("tel:+1")));
    EXPECT_TRUE(isTelUri(qdtest::exact("TEL:+1")));
    EXPECT_TRUE(isTelUri(qdtest::exact(" tEl:1")));
    EXPECT_FALSE(isTelUri(qdtest::exact("+49 30 1234")));
    EXPECT_FALSE(isTelUri(qdtest::exact("tel")));
    EXPECT_FALSE(isTelUri(qdtest::exact("telx:1")));
}

}  // namespace

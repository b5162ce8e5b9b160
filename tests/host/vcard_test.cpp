/*
 * Checks how vCard text becomes contacts: names, numbers with their labels and line numbers,
 * warnings and errors. Most tests hand a text in memory to parseVCards and compare the
 * ContactRecords. Two tables separate the outcomes of bad input: malformed text fails as a whole
 * with file, line and reason, while damaged text is still read, with a warning on the contact or a
 * problem on one number. The last tests go through readVCardFile, which must agree with the parse
 * in memory, and through VCardReader, which gives one contact per next() and can hand numbers to a
 * sink.
 */
#include "contacts/vcard.h"
#include "exact_text.h"

#include "case_names.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

using qd::host::parseVCards;
using qd::host::ContactRecord;

// Reads text that is expected to be good. A failure is recorded with its message but does not stop
// the test, so callers check the number of contacts before they index them.
std::vector<ContactRecord> parse(const std::string &text)
{
    std::vector<ContactRecord> out;
    std::string error;
    EXPECT_TRUE(parseVCards(qdtest::exact(text), "f.vcf", &out, &error)) << error;
    return out;
}

// line counts from 1 over the whole text, not within the card, and is the line on which the TEL
// property begins.
struct Expected {
    std::string number, label;
    int line;
};

void expectPhones(const ContactRecord &c, const std::vector<Expected> &phones)
{
    // Stops here when the sizes differ, as the loop indexes both lists. It ends this helper alone,
    // and the calling test goes on.
    ASSERT_EQ(c.phones.size(), phones.size()) << c.name;
    for (size_t i = 0; i < phones.size(); ++i) {
        EXPECT_EQ(c.phones[i].number, phones[i].number) << c.name << " #" << i + 1;
        EXPECT_EQ(c.phones[i].label, phones[i].label) << c.name << " #" << i + 1;
        EXPECT_EQ(c.phones[i].line, phones[i].line) << c.name << " #" << i + 1;
    }
}

TEST(VCard, Version30WithFoldsGroupsTypesAndSeveralContacts)
{
    // Unfolding removes the line break and one blank. "Muster" and " mann" therefore join to
    // "Mustermann", while the tab before " 1234567" goes and the space after it stays in the
    // number. In the second card the additional names "Q.,R." are set between given and family
    // name, with a space for the comma, and the suffix comes last.
    auto cards = parse("BEGIN:VCARD\r\n"
                       "VERSION:3.0\r\n"
                       "N:Mustermann;Erika;;Dr.;\r\n"
                       "FN:Dr. Erika Muster\r\n"
                       " mann\r\n"
                       "TEL;TYPE=work,voice:+49 30 1234\r\n"
                       "TEL;TYPE=CELL:+49 170\r\n"
                       "\t 1234567\r\n"
                       "item1.TEL;TYPE=HOME;TYPE=FAX:030 999\r\n"
                       "item1.X-LABEL:ignored\r\n"
                       "PHOTO;ENCODING=b;TYPE=JPEG:AAAA\r\n"
                       "END:VCARD\r\n"
                       "BEGIN:VCARD\r\n"
                       "VERSION:3.0\r\n"
                       "N:Doe;John;Q.,R.;;Jr.\r\n"
                       "TEL;TYPE=pager:123\r\n"
                       "TEL:\r\n"
                       "END:VCARD\r\n");
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_EQ(cards[0].name, "Dr. Erika Mustermann");
    EXPECT_EQ(cards[0].line, 1);
    expectPhones(cards[0], {{"+49 30 1234", "work", 6}, {"+49 170 1234567", "mobile", 7}, {"030 999", "home fax", 9}});
    EXPECT_EQ(cards[0].phones[0].types, (std::vector<std::string>{"work", "voice"}));
    // No FN: the name is built from N; an empty TEL is no phone value.
    EXPECT_EQ(cards[1].name, "John Q. R. Doe Jr.");
    EXPECT_EQ(cards[1].line, 13);
    expectPhones(cards[1], {{"123", "pager", 16}});
}

TEST(VCard, Version21BareTypesQuotedPrintableAndBase64)
{
    // Three rules of version 2.1 meet here. A "=" at the end of a quoted-printable line joins the
    // next line without any indent, so "J=C3=BCr=" and "gen" give "Jürgen". The lines of the
    // base64 photo are not indented either, and the empty line ends them. Types stand bare,
    // without TYPE=. If the photo's lines were taken for properties, the parse would fail, as they
    // have no colon.
    auto cards = parse("BEGIN:VCARD\n"
                       "VERSION:2.1\n"
                       "N;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:M=C3=BCller;J=C3=BCr=\n"
                       "gen\n"
                       "TEL;WORK;VOICE:+49 89 1\n"
                       "PHOTO;ENCODING=BASE64;TYPE=JPEG:/9j/4AAQ\n"
                       "AAAABBBB\n"
                       "CCCC==\n"
                       "\n"
                       "TEL;PREF;CELL:0171 2\n"
                       "END:VCARD\n"
                       "BEGIN:VCARD\n"
                       "VERSION:2.1\n"
                       "FN;CHARSET=ISO-8859-1:Ren\xe9\n"
                       "TEL;HOME:3\n"
                       "END:VCARD\n");
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_EQ(cards[0].name, "Jürgen Müller");
    expectPhones(cards[0], {{"+49 89 1", "work", 5}, {"0171 2", "mobile", 10}});
    // The single byte 0xE9 is "é" in ISO-8859-1, so the name must be converted to UTF-8 by the
    // CHARSET given.
    EXPECT_EQ(cards[1].name, "René");
    expectPhones(cards[1], {{"3", "home", 15}});
}

TEST(VCard, Version40UriValuesQuotedTypesAndUtf8Names)
{
    // The byte order mark is a literal of its own because a hex escape takes all hex digits that
    // follow: the "B" of "BEGIN" would become part of "\xBF". The mark must be skipped, or the
    // first line would not be BEGIN:VCARD. The ";ext=5555" stands after the property's colon, so
    // it belongs to the tel: URI and not to the parameters of TEL.
    auto cards = parse("\xEF\xBB\xBF"
                       "BEGIN:VCARD\n"
                       "VERSION:4.0\n"
                       "FN:Åsa Ström\\, Ph.D.\n"
                       "TEL;VALUE=uri;TYPE=\"voice,home\":tel:+1-555-555-5555;ext=5555\n"
                       "TEL;TYPE=\"cell\";PREF=1:tel:+46-70-123\n"
                       "END:VCARD\n");
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0].name, "Åsa Ström, Ph.D.");
    expectPhones(cards[0], {{"+15555555555", "home", 4}, {"+4670123", "mobile", 5}});
    // What the tel: URI leaves out is kept as a note on that number, not as a warning on the
    // contact.
    ASSERT_EQ(cards[0].phones[0].notes.size(), 1u);
    EXPECT_NE(cards[0].phones[0].notes[0].find("extension \"5555\""), std::string::npos);
}

TEST(VCard, QuotesAreTakenOffBareTypesToo)
{
    // The comma inside the quotes still separates two types, so one bare type and one quoted list
    // make three. Types are kept in lower case and in the order written, and "cell" decides the
    // label although "work" is there too.
    auto cards = parse("BEGIN:VCARD\nVERSION:2.1\nFN:A\nTEL;\"CELL\";TYPE=\"work,voice\":1\nEND:VCARD\n");
    ASSERT_EQ(cards.size(), 1u);
    ASSERT_EQ(cards[0].phones.size(), 1u);
    EXPECT_EQ(cards[0].phones[0].types, (std::vector<std::string>{"cell", "work", "voice"}));
    EXPECT_EQ(cards[0].phones[0].label, "mobile");
}

TEST(VCard, NameFallsBackToOrganisationThenToNoName)
{
    // The first component of ORG serves as the name and "Sales" is dropped. The second card is all
    // in lower case, so property names and the value of BEGIN and END must match in any case. Its
    // TEL has no type and is labelled "other".
    auto cards = parse("BEGIN:VCARD\nVERSION:3.0\nORG:ACME GmbH;Sales\nTEL:1\nEND:VCARD\n"
                       "begin:vcard\nversion:3.0\ntel:2\nend:vcard\n");
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_EQ(cards[0].name, "ACME GmbH");
    EXPECT_EQ(cards[1].name, "(no name)");
    expectPhones(cards[1], {{"2", "other", 8}});
}

// text is a string_view so that it can hold NUL bytes, but a view made from a plain literal ends
// at the first NUL. A row that needs the NULs gives the length itself.
struct Malformed {
    std::string_view text;
    const char *error;  // the start of the message: file, line, reason
};

class VCardMalformed : public testing::TestWithParam<Malformed> {};

TEST_P(VCardMalformed, IsAnErrorWithItsLine)
{
    std::vector<ContactRecord> out;
    std::string error;
    // Damage to the structure fails the whole text, unlike the rows of Damaged, which must parse.
    EXPECT_FALSE(parseVCards(qdtest::exact(GetParam().text), "f.vcf", &out, &error));
    EXPECT_EQ(error.rfind(GetParam().error, 0), 0u) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VCardMalformed,
    testing::Values(
        Malformed{"BEGIN:VCARD\nVERSION:3.0\nFN:A\nTEL +49\nEND:VCARD\n", "f.vcf:4: expected a property NAME:value"},
        // The line of a folded property is the line it begins on.
        Malformed{"BEGIN:VCARD\nFN:A\n  b\n c\nN O:x\nEND:VCARD\n", "f.vcf:5: bad property name"},
        Malformed{"BEGIN:VCARD\nFN:A\nTEL:1\n", "f.vcf:3: the file ends inside the vCard begun at line 1"},
        Malformed{"BEGIN:VCARD\nFN:A\nBEGIN:VCARD\n", "f.vcf:3: BEGIN:VCARD inside the vCard begun at line 1"},
        Malformed{"FN:A\n", "f.vcf:1: FN outside a BEGIN:VCARD"},
        Malformed{"\nEND:VCARD\n", "f.vcf:2: END outside a BEGIN:VCARD"},
        Malformed{"BEGIN:VCALENDAR\n", "f.vcf:1: BEGIN:VCALENDAR is not a vCard"},
        Malformed{"BEGIN:VCARD\nVERSION:5.0\nEND:VCARD\n", "f.vcf:2: unsupported vCard version"},
        Malformed{"BEGIN:VCARD\nFN;CHARSET=no-such-charset:A\nEND:VCARD\n",
                  "f.vcf:2: unsupported CHARSET \"no-such-charset\""},
        // Lone CRs end lines, and count as such.
        Malformed{"BEGIN:VCARD\rFN:A\rEND:VCARD\rBEGIN:VCARD\rFN:B\r",
                  "f.vcf:5: the file ends inside the vCard begun at line 4"},
        Malformed{"BEGIN:VCARD\r\nFN:A\r\x1b[2J\r\n", "f.vcf:3: expected a property NAME:value, found \"\\x1b[2J\""},
        Malformed{"BEGIN:VCARD\nTEL;TYPE=\"work:1\nEND:VCARD\n", "f.vcf:2: unterminated quoted parameter"},
        Malformed{"\n continued\n", "f.vcf:2: a folded line continues nothing"},
        Malformed{"\xFF\xFE"
                  "B\0",
                  "f.vcf:1: the file is UTF-16 text"},
        Malformed{std::string_view("B\0E\0G\0", 6), "f.vcf:1: the file is UTF-16 text"}),
    qdtest::caseNames(&Malformed::error));

// Damage that other readers mend is mended, and said: the file is still read.
struct Damaged {
    // numbers and problems run in parallel. The test compares the size of numbers with the phones
    // and then indexes problems with the same i, so a row must give both lists the same length.
    const char *what;
    std::string_view text;  // one vCard: BEGIN on line 1, the damaged property on line 3
    const char *name;
    std::vector<std::string> numbers;   // as read
    std::vector<std::string> problems;  // the start of each number's problem, "" when it can be dialled
    // Must not be null, as the test reads its first character to see whether a warning is
    // expected.
    const char *warning;                // the start of the one warning, "" when none
};

class VCardDamaged : public testing::TestWithParam<Damaged> {};

TEST_P(VCardDamaged, IsMendedWithAWarningOrMakesOnlyThatNumberUnusable)
{
    const Damaged &d = GetParam();
    std::vector<ContactRecord> out;
    std::string error;
    ASSERT_TRUE(parseVCards(qdtest::exact(d.text), "f.vcf", &out, &error)) << error;
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].name, d.name);
    // The sizes must agree before the loop indexes the phones. This also catches a value that
    // should have been left out, such as a sip: address, and a usable number lost along with a bad
    // one.
    ASSERT_EQ(out[0].phones.size(), d.numbers.size());
    for (size_t i = 0; i < d.numbers.size(); ++i) {
        EXPECT_EQ(out[0].phones[i].number, d.numbers[i]) << i;
        // A number with a problem stays in the list as it was read, so it can still be shown; the
        // problem says why it cannot be dialled.
        const std::string &problem = out[0].phones[i].problem;
        if (d.problems[i].empty())
            EXPECT_EQ(problem, "") << i;
        else
            EXPECT_EQ(problem.rfind(d.problems[i], 0), 0u) << problem;
    }
    // One warning exactly is allowed here, so a mended property may not be reported twice. Without
    // one the list must be empty, which means a number's problem is not repeated as a warning.
    if (*d.warning) {
        ASSERT_EQ(out[0].warnings.size(), 1u);
        EXPECT_EQ(out[0].warnings[0].rfind(d.warning, 0), 0u) << out[0].warnings[0];
    } else {
        EXPECT_EQ(out[0].warnings, std::vector<std::string>{});
    }
}

// Some literals are split or measured on purpose. The text with a NUL is given its length, 33
// bytes, or it would end after "FN:a". "030\0" and "1234" are separate because an octal escape
// would take the following digits, and the length 8 is 3 digits, the NUL and 4 digits. "\x9B" is
// cut off from "2J" for the same reason, as 2 is a hex digit. Bytes that cannot be decoded become
// U+FFFD in names and numbers alike, but such a number also gets a problem.
INSTANTIATE_TEST_SUITE_P(
    Cases, VCardDamaged,
    testing::Values(
        Damaged{"QP ORG that is not UTF-8",
                "BEGIN:VCARD\nFN:A\nORG;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:=C3=28\nEND:VCARD\n",
                "A",
                {},
                {},
                "f.vcf:3: ORG: bytes that are not UTF-8 text were replaced"},
        Damaged{"raw FN that is not UTF-8",
                "BEGIN:VCARD\nVERSION:3.0\nFN:M\xFCller\nEND:VCARD\n",
                "M\uFFFDller",
                {},
                {},
                "f.vcf:3: FN: bytes that are not UTF-8"},
        Damaged{"NUL in a name",
                std::string_view("BEGIN:VCARD\nN:x\nFN:a\0b\nEND:VCARD\n", 33),
                "a\uFFFDb",
                {},
                {},
                "f.vcf:3: FN: a NUL character was replaced"},
        // A decoded line break in a name is a space, as the "\n" escape is.
        Damaged{"base64 N ending in a line break",
                "BEGIN:VCARD\nVERSION:2.1\nN;ENCODING=BASE64:RG9lO0pvaG4K\nEND:VCARD\n",
                "John Doe",
                {},
                {},
                ""},
        Damaged{"QP line breaks in FN",
                "BEGIN:VCARD\nN:x\nFN;ENCODING=QUOTED-PRINTABLE:Anna=0D=0AMaria=0ALee=0D\nEND:VCARD\n",
                "Anna Maria Lee",
                {},
                {},
                ""},
        Damaged{"bad QP escape",
                "BEGIN:VCARD\nN:x\nFN;ENCODING=QUOTED-PRINTABLE:A=ZZ=3D\nEND:VCARD\n",
                "A=ZZ=",
                {},
                {},
                "f.vcf:3: FN: an \"=\" that begins no quoted-printable escape"},
        Damaged{
            "Windows-1252", "BEGIN:VCARD\nN:x\nFN;CHARSET=Windows-1252:Euro \x80\nEND:VCARD\n", "Euro €", {}, {}, ""},
        Damaged{"ISO-8859-15 in QP",
                "BEGIN:VCARD\nN:x\nFN;CHARSET=ISO-8859-15;QUOTED-PRINTABLE:=A4 5\nEND:VCARD\n",
                "€ 5",
                {},
                {},
                ""},
        Damaged{"a bare FN line", "BEGIN:VCARD\nN:Doe;John\nFN\nTEL:1\nEND:VCARD\n", "John Doe", {"1"}, {""}, ""},
        Damaged{"first FN", "BEGIN:VCARD\nFN:Dr. A\\, III\nFN;LANGUAGE=jp:B\nEND:VCARD\n", "Dr. A, III", {}, {}, ""},
        Damaged{"TEL escapes", "BEGIN:VCARD\nFN:A\nTEL:205246\\;\\;\\,\\;\nEND:VCARD\n", "A", {"205246;;,;"}, {""}, ""},
        Damaged{"VALUE=uri, a number",
                "BEGIN:VCARD\nFN:A\nTEL;TYPE=cell;VALUE=URI:67545678\nEND:VCARD\n",
                "A",
                {"67545678"},
                {""},
                ""},
        Damaged{"VALUE=uri, sip:",
                "BEGIN:VCARD\nFN:A\nTEL;VALUE=uri:sip:bob@example.com\nTEL:2\nEND:VCARD\n",
                "A",
                {"2"},
                {""},
                "f.vcf:3: TEL \"sip:bob@example.com\" is not a phone number but a sip: address; left out"},
        Damaged{"VALUE=uri, no number",
                "BEGIN:VCARD\nFN:A\nTEL;VALUE=uri:example\nEND:VCARD\n",
                "A",
                {},
                {},
                "f.vcf:3: TEL \"example\" is not a phone number; left out"},
        Damaged{"bad tel: URI",
                "BEGIN:VCARD\nFN:A\nTEL;VALUE=uri:tel:+49%zz\nTEL:2\nEND:VCARD\n",
                "A",
                {"tel:+49%zz", "2"},
                {"f.vcf:3: bad tel: URI", ""},
                ""},
        Damaged{"empty TEL of an unknown charset",
                "BEGIN:VCARD\nFN:A\nTEL;CHARSET=no-such:\nTEL:2\nEND:VCARD\n",
                "A",
                {"2"},
                {""},
                ""},
        Damaged{"unknown charset of a TEL",
                "BEGIN:VCARD\nFN:A\nTEL;CHARSET=no-such:1\nEND:VCARD\n",
                "A",
                {"1"},
                {"f.vcf:3: unsupported CHARSET"},
                ""},
        Damaged{"TEL not UTF-8",
                "BEGIN:VCARD\nFN:A\nTEL:+49 30\xFF 1\nEND:VCARD\n",
                "A",
                {"+49 30\uFFFD 1"},
                {"f.vcf:3: the number is not UTF-8 text"},
                ""},
        // Control bytes are looked for after decoding: "=00" would cut the number.
        Damaged{"QP NUL in a TEL",
                "BEGIN:VCARD\nFN:A\nTEL;ENCODING=QUOTED-PRINTABLE:030=001234\nEND:VCARD\n",
                "A",
                {std::string("030\0"
                             "1234",
                             8)},
                {"f.vcf:3: the number holds the control character \\x00"},
                ""},
        Damaged{"TEL with ESC",
                "BEGIN:VCARD\nFN:A\nTEL:030\x1b[2J\nEND:VCARD\n",
                "A",
                {"030\x1b[2J"},
                {"f.vcf:3: the number holds the control character \\x1b"},
                ""},
        Damaged{"TEL with a C1 control",
                "BEGIN:VCARD\nFN:A\nTEL:+44\xC2\x9B"
                "2J\nEND:VCARD\n",
                "A",
                {"+44\xC2\x9B"
                 "2J"},
                {"f.vcf:3: the number holds the control character \\u{9b}"},
                ""},
        // A soft line break takes the next line as it is, a space too.
        Damaged{"QP soft break before a folded line",
                "BEGIN:VCARD\r\nFN:A\r\nTEL;ENCODING=QUOTED-PRINTABLE:030=\r\n 1234\r\nEND:VCARD\r\n",
                "A",
                {"030 1234"},
                {""},
                ""},
        Damaged{"QP soft break before an unindented line",
                "BEGIN:VCARD\nFN:A\nTEL;QUOTED-PRINTABLE:=\n+49 30=\n1234\nEND:VCARD\n",
                "A",
                {"+49 301234"},
                {""},
                ""},
        Damaged{
            "QP soft break before END", "BEGIN:VCARD\nFN:A\nNOTE;QUOTED-PRINTABLE:x=\nEND:VCARD\n", "A", {}, {}, ""}),
    [](const testing::TestParamInfo<Damaged> &param) {
        // GoogleTest allows letters, digits and underscores in these names, so "TEL not UTF-8"
        // becomes "TEL_not_UTF_8". Two rows must not come out the same, as the names have to be
        // unique. The cast is needed because isalnum is undefined for negative values.
        std::string name;
        for (char c : std::string(param.param.what))
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

TEST(VCard, AFileIsReadInBlocksAsTheSameTextInMemory)
{
    // Cards of CRLF or CR-only lines, with a line end across the reader's
    // 64 KiB blocks at every offset near the boundary.
    for (const char *end : {"\r\n", "\r"}) {
        // The padding in NOTE moves all that follows by one byte at a time, so the line ends fall
        // differently on the block borders in each round.
        for (int shift = 0; shift < 4; ++shift) {
            // Opens the first card and leaves it open. Each turn of the loop fills and closes the
            // open card and begins the next, so after n turns one more card is open, which "Last"
            // closes. That is why n + 1 contacts are expected.
            std::string text = std::string("BEGIN:VCARD") + end + "NOTE:" + std::string(size_t(shift), 'x') + end;
            int n = 0;
            // The text grows past 196,608 bytes, so the file takes more than three blocks to read.
            while (text.size() < 3 * 65536) {
                text += std::string("FN:Person ") + std::to_string(n) + end + "TEL;TYPE=work:+49 30 " +
                        std::to_string(n) + end + "END:VCARD" + end + "BEGIN:VCARD" + end;
                ++n;
            }
            text += std::string("FN:Last") + end + "END:VCARD" + end;
            std::vector<ContactRecord> inMemory, fromFile;
            std::string error;
            ASSERT_TRUE(parseVCards(qdtest::exact(text), "f.vcf", &inMemory, &error)) << error;
            // The process number keeps test programs that run at the same time from writing the
            // same file.
            std::filesystem::path path = std::filesystem::temp_directory_path() /
                                         ("qd-vcard-blocks-" + std::to_string(getpid()) + ".vcf");
            std::ofstream(path, std::ios::binary) << text;
            // The result is kept and checked after the file is removed, so a failed read leaves
            // nothing behind in the temporary folder.
            bool ok = qd::host::readVCardFile(path.string(), &fromFile, &error);
            std::filesystem::remove(path);
            ASSERT_TRUE(ok) << error;
            ASSERT_EQ(fromFile.size(), inMemory.size());
            ASSERT_EQ(inMemory.size(), size_t(n) + 1);
            // Lines are compared as well as texts: a "\r\n" cut by a block border and counted as
            // two line ends would leave the names right and the later line numbers wrong.
            for (size_t i = 0; i < inMemory.size(); ++i) {
                ASSERT_EQ(fromFile[i].name, inMemory[i].name) << i;
                ASSERT_EQ(fromFile[i].line, inMemory[i].line) << i;
                ASSERT_EQ(fromFile[i].phones.size(), inMemory[i].phones.size()) << i;
                for (size_t k = 0; k < inMemory[i].phones.size(); ++k) {
                    ASSERT_EQ(fromFile[i].phones[k].number, inMemory[i].phones[k].number);
                    ASSERT_EQ(fromFile[i].phones[k].line, inMemory[i].phones[k].line);
                }
            }
            EXPECT_EQ(inMemory[1].name, "Person 1");
            EXPECT_EQ(inMemory[1].line, 6);
            EXPECT_EQ(inMemory[1].phones[0].line, 8);
        }
    }
}

// With a sink the numbers go to it as they are read and the record keeps
// none; a contact's warnings are kept to 20 and one that counts the rest.
TEST(VCard, NumbersGoToASinkAndWarningsAreBounded)
{
    std::string text = "BEGIN:VCARD\nVERSION:3.0\nFN:Many\n";
    for (int i = 0; i < 30; ++i)
        text += "TEL;VALUE=uri:sip:" + std::to_string(i) + "@example.com\n";
    for (int i = 0; i < 100000; ++i)
        text += "TEL:" + std::to_string(i) + "\n";
    text += "END:VCARD\nBEGIN:VCARD\nFN:Next\nTEL:5\nEND:VCARD\n";
    // The text is held in a named variable, so it lasts as long as the reader that is built on it.
    qdtest::ExactText exactText(text);
    qd::host::VCardReader reader(exactText, "f.vcf");
    std::vector<std::string> got;
    // The numbers are "0" to "99999", so the wanted one is the last to come. The pick has to find
    // it among numbers that arrive long after the first ones.
    qd::host::NumberPick pick(99999);
    reader.setPhoneSink([&](qd::host::PhoneEntry &&p) {
        // The number is copied before the entry is moved into the pick, since p may be emptied by
        // the move.
        if (got.size() < 3) got.push_back(p.number);
        pick.offer(std::move(p));
    });
    ContactRecord c;
    ASSERT_TRUE(reader.next(&c)) << reader.error();
    EXPECT_EQ(c.name, "Many");
    EXPECT_TRUE(c.phones.empty());
    EXPECT_EQ(got, (std::vector<std::string>{"0", "1", "2"}));
    // The 30 sip: values are missing from the count, so what is left out never reaches the sink.
    EXPECT_EQ(pick.count(), 100000u);
    EXPECT_EQ(pick.listed().size(), qd::host::NumberPick::kListed);
    ASSERT_NE(pick.wanted(), nullptr);
    EXPECT_EQ(pick.wanted()->number, "99999");
    ASSERT_NE(pick.chosen(), nullptr);
    // None of the numbers is marked as preferred, and the first one read is chosen.
    EXPECT_EQ(pick.chosen()->number, "0");
    ASSERT_EQ(c.warnings.size(), 21u);
    EXPECT_EQ(c.warnings[0].rfind("f.vcf:4: TEL \"sip:0@example.com\" is not a phone number", 0), 0u) << c.warnings[0];
    EXPECT_EQ(c.warnings[20], "f.vcf:1: and 10 more warnings on this contact, left out");
    // The next contact starts afresh.
    ASSERT_TRUE(reader.next(&c)) << reader.error();
    // c is the same record as before, so next() must clear the 21 old warnings and not just add to
    // them.
    EXPECT_EQ(c.name, "Next");
    EXPECT_TRUE(c.warnings.empty());
}

TEST(VCard, EmptyTextHasNoContacts)
{
    // parse() also expects success, so a text without cards, or one of blank lines alone, is no
    // error.
    EXPECT_TRUE(parse("").empty());
    EXPECT_TRUE(parse("\r\n\r\n").empty());
}

}  // namespace

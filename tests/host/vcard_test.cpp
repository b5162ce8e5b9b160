#include "vcard.h"

#include <gtest/gtest.h>

namespace {

using qd::host::parseVCards;
using qd::host::ContactRecord;

std::vector<ContactRecord> parse(const std::string &text)
{
    std::vector<ContactRecord> out;
    std::string error;
    EXPECT_TRUE(parseVCards(text, "f.vcf", &out, &error)) << error;
    return out;
}

struct Expected {
    std::string number, label;
    int line;
};

void expectPhones(const ContactRecord &c, const std::vector<Expected> &phones)
{
    ASSERT_EQ(c.phones.size(), phones.size()) << c.name;
    for (size_t i = 0; i < phones.size(); ++i) {
        EXPECT_EQ(c.phones[i].number, phones[i].number) << c.name << " #" << i + 1;
        EXPECT_EQ(c.phones[i].label, phones[i].label) << c.name << " #" << i + 1;
        EXPECT_EQ(c.phones[i].line, phones[i].line) << c.name << " #" << i + 1;
    }
}

TEST(VCard, Version30WithFoldsGroupsTypesAndSeveralContacts)
{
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
    EXPECT_EQ(cards[1].name, "René");
    expectPhones(cards[1], {{"3", "home", 15}});
}

TEST(VCard, Version40UriValuesQuotedTypesAndUtf8Names)
{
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
    ASSERT_EQ(cards[0].phones[0].notes.size(), 1u);
    EXPECT_NE(cards[0].phones[0].notes[0].find("extension \"5555\""), std::string::npos);
}

TEST(VCard, NameFallsBackToOrganisationThenToNoName)
{
    auto cards = parse("BEGIN:VCARD\nVERSION:3.0\nORG:ACME GmbH;Sales\nTEL:1\nEND:VCARD\n"
                       "begin:vcard\nversion:3.0\ntel:2\nend:vcard\n");
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_EQ(cards[0].name, "ACME GmbH");
    EXPECT_EQ(cards[1].name, "(no name)");
    expectPhones(cards[1], {{"2", "other", 8}});
}

struct Malformed {
    const char *text;
    const char *error;  // the start of the message: file, line, reason
};

class VCardMalformed : public testing::TestWithParam<Malformed> {};

TEST_P(VCardMalformed, IsAnErrorWithItsLine)
{
    std::vector<ContactRecord> out;
    std::string error;
    EXPECT_FALSE(parseVCards(GetParam().text, "f.vcf", &out, &error));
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
        Malformed{"BEGIN:VCARD\nFN;ENCODING=QUOTED-PRINTABLE:A=ZZ\nEND:VCARD\n",
                  "f.vcf:2: bad quoted-printable escape"},
        Malformed{"BEGIN:VCARD\nFN:\xC3\x28\nEND:VCARD\n", "f.vcf:2: FN is not valid UTF-8"},
        Malformed{"BEGIN:VCARD\nFN;CHARSET=KOI8-R:A\nEND:VCARD\n", "f.vcf:2: unsupported CHARSET"},
        Malformed{"BEGIN:VCARD\nTEL;VALUE=uri:tel:+49%zz\nEND:VCARD\n", "f.vcf:2: bad tel: URI"},
        Malformed{"BEGIN:VCARD\nTEL;TYPE=\"work:1\nEND:VCARD\n", "f.vcf:2: unterminated quoted parameter"},
        Malformed{"\n continued\n", "f.vcf:2: a folded line continues nothing"},
        Malformed{"\xFF\xFE" "B\0", "f.vcf:1: the file is UTF-16 text"}));

TEST(VCard, NulByteIsAnError)
{
    static const char raw[] = "BEGIN:VCARD\nFN:a\0b\nEND:VCARD\n";
    std::string text(raw, sizeof raw - 1);
    std::vector<ContactRecord> out;
    std::string error;
    EXPECT_FALSE(parseVCards(text, "f.vcf", &out, &error));
    EXPECT_EQ(error.rfind("f.vcf:2: NUL byte", 0), 0u) << error;
}

TEST(VCard, EmptyTextHasNoContacts)
{
    EXPECT_TRUE(parse("").empty());
    EXPECT_TRUE(parse("\r\n\r\n").empty());
}

}  // namespace

// The dial string: every row of the rewriting rules, the rows mended since,
// the refusals past 63 characters, and numbers as people store them
// (extensions, keypad letters, service codes, national numbers of the NANP,
// foreign trunk prefixes), with the lines written compared whole.
#include "plugin_lines.h"
#include "plugin_settings.h"
#include "stdout_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace printed = qdtest::printed;

namespace {

using qdtest::Settings;

const Settings german{};  // "00", "49", "0", no prefix
Settings with(const char *idd, const char *code, const char *ndd, const char *prefix)
{
    return Settings{idd, code, ndd, prefix};
}

// The lines the rewrite writes, one letter for each, in the order written:
//   '1'  the number begins with the international prefix;
//   '2'  the calling code behind that prefix is the user's own: a national call;
//   '3'  the trunk prefix goes in front of the national number;
//   'E'  the extension is left out (its digits are the row's ext);
//   'W'  words of letters are not dialled (the row's letters);
//   'L'  the dial string would not fit 63 characters: refused.
std::string linesFor(const std::string &codes, const std::string &ext = "", const std::string &letters = "")
{
    std::string out;
    for (char c : codes) {
        switch (c) {
        case '1': out += printed::kIddPrefix; break;
        case '2': out += printed::kIddLocalCall; break;
        case '3': out += printed::kAddingNdd; break;
        case 'E': out += printed::extensionLeftOut(ext); break;
        case 'W': out += printed::lettersLeftOut(letters); break;
        case 'L': out += printed::kTooLong; break;
        }
    }
    return out;
}

struct Row {
    Settings settings;
    std::string number;
    std::string dial;  // empty when refused
    std::string lines;
    int result;
    std::string ext = "";
    std::string letters = "";
};

// Rewrites the row's number in a 64-byte buffer with guard bytes behind it.
void check(const Row &row)
{
    SCOPED_TRACE("number \"" + row.number + "\" idd \"" + row.settings.idd + "\" code \"" + row.settings.code +
                 "\" ndd \"" + row.settings.ndd + "\" prefix \"" + row.settings.prefix + "\" length " +
                 std::to_string(row.settings.nationalLength));
    ASSERT_LE(row.number.size(), 63u);
    qdtest::setSettings(row.settings);

    char buffer[64 + 16];
    std::memset(buffer, 0x5A, sizeof buffer);
    std::memset(buffer, 0, 64);
    std::memcpy(buffer, row.number.data(), row.number.size());

    qdtest::StdoutCapture capture;
    int result = buildDialString(buffer);
    std::string out = capture.finish();

    EXPECT_EQ(result, row.result);
    EXPECT_EQ(out, linesFor(row.lines, row.ext, row.letters));
    EXPECT_EQ(std::string(buffer, strnlen(buffer, 64)), row.dial);
    for (size_t i = row.dial.size(); i < 64; ++i)
        ASSERT_EQ(buffer[i], 0) << "byte " << i << " behind the dial string";
    for (size_t i = 64; i < sizeof buffer; ++i)
        ASSERT_EQ(buffer[i], 0x5A) << "byte " << i << " past the number buffer";
}

// Calling codes as the bundle's country table has them.
void useCountryTable()
{
    qdtest::setCallingCodes({{1, "1", true},
                             {7, "8", false},
                             {36, "06", true},
                             {39, "", false},
                             {44, "0", true},
                             {49, "0", true},
                             {64, "0", true},
                             {233, "0", true}});
}

const std::string digits62 = std::string(1, '2') + std::string(61, '3');  // never local, no IDD

TEST(DialString, RewritesEveryRowAndRefusesWhatDoesNotFit)
{
    const Row rows[] = {
        // German settings
        {german, "+49 30 1234", "0301234", "123", 0},
        {german, "+49 (0)30 1234", "0301234", "12", 0},
        {german, "0049 30 1234", "0301234", "123", 0},
        {german, "+1 212 555 1234", "0012125551234", "1", 0},
        {german, "030 1234", "0301234", "", 0},
        {german, "49 30 1234", "49301234", "", 0},
        // Mended: a "+" behind "(" leads; "+" alone has nothing to dial; letters
        // are keypad digits; a service code keeps "*" and "#".
        {german, "(+49) 30 1234", "0301234", "123", 0},
        {german, "+49", "0", "123", 0},
        {german, "+", "", "", 0},
        {german, "0800-ABC-12", "080022212", "", 0},
        {german, "#31#030 1234", "#31#0301234", "", 0},
        {german, "( ) -", "", "", 0},
        // Other settings
        {with("00", "49", "0", "0"), "+49 30 1234", "00301234", "123", 0},
        {with("00", "49", "0", "0"), "+1 212 555 1234", "00012125551234", "1", 0},
        {with("00", "49", "0", "0"), "030 1234", "00301234", "", 0},
        {with("00", "49", "0", "0"), "( ) -", "0", "", 0},
        {with("00", "49", "", ""), "+49 30 1234", "301234", "12", 0},
        {with("", "49", "0", ""), "+49 30 1234", "0301234", "123", 0},
        {with("", "49", "0", ""), "030 1234", "0301234", "1", 0},
        {with("", "49", "0", ""), "+1 212 555 1234", "12125551234", "1", 0},
        {with("00", "", "0", ""), "+49 30 1234", "0049301234", "1", 0},
        // The calling code is looked for right behind the prefix.
        {with("011", "1", "1", ""), "+1 212 555 1234", "12125551234", "123", 0},
        {with("011", "1", "1", ""), "+44 20 7946 0000", "011442079460000", "1", 0},
        // A foreign number's "(0)" goes; a local or national one keeps it.
        {german, "+44 (0)20 7946 0000", "00442079460000", "1", 0},
        {german, "0044 (0)20 7946 0000", "00442079460000", "1", 0},
        {german, "030 (0)1234", "03001234", "", 0},
        {german, "+44 20 (0)7946 (0)0000", "004420794600000", "1", 0},
        // Without an IDD prefix every number passes the IDD test: only one
        // written with "+" is foreign, a national one keeps its "(0)".
        {with("", "49", "0", ""), "(0)30 1234", "0301234", "1", 0},
        {with("", "49", "0", ""), "+44 (0)20 7946 0000", "442079460000", "1", 0},
        // Limits: 63 characters fit, one more is refused, whichever step adds it.
        {german, "+" + digits62.substr(0, 61), "00" + digits62.substr(0, 61), "1", 0},
        {german, "+" + digits62, "", "L", 1},
        {with("000000", "49", "0", ""), "+" + digits62.substr(0, 57), "000000" + digits62.substr(0, 57), "1", 0},
        {with("000000", "49", "0", ""), "+" + digits62.substr(0, 58), "", "L", 1},
        {with("00", "49", "0", "0"), digits62, "0" + digits62, "", 0},
        {with("00", "49", "0", "00"), digits62, "", "L", 1},
        {with("00", "49", "0", "123456"), digits62.substr(0, 57), "123456" + digits62.substr(0, 57), "", 0},
        {with("00", "49", "0", "123456"), digits62.substr(0, 58), "", "L", 1},
        {with("", "1", "000000", ""), "+1" + digits62.substr(0, 57), "000000" + digits62.substr(0, 57), "123", 0},
        {with("", "1", "000000", ""), "+1" + digits62.substr(0, 58), "", "123L", 1},
        {with("000000", "", "", "123456"), "+" + digits62.substr(0, 51), "123456000000" + digits62.substr(0, 51), "1",
         0},
        {with("000000", "", "", "123456"), "+" + digits62.substr(0, 52), "", "1L", 1},
    };

    // The same with and without the country table's calling codes.
    for (bool table : {false, true}) {
        SCOPED_TRACE(table ? "with the calling codes" : "without calling codes");
        if (table)
            useCountryTable();
        else
            qdtest::setCallingCodes({});
        for (const Row &row : rows)
            check(row);
    }
}

const Settings us{"011", "1", "1", "", 10};
const Settings russian{"810", "7", "8", ""};

TEST(DialString, NumbersAsPeopleStoreThem)
{
    useCountryTable();
    const Row rows[] = {
        // Extensions are left out, from the first marker on, and said.
        {german, "+44 2034567890x456", "00442034567890", "E1", 0, "456"},
        {german, "+44 2034567890 X 456", "00442034567890", "E1", 0, "456"},
        {german, "+44-2034567890;ext=456", "00442034567890", "E1", 0, "456"},
        {german, "030 1234 ext. 99", "0301234", "E", 0, "99"},
        {german, "030 1234 Durchwahl 99", "0301234", "E", 0, "99"},
        {us, "(800) 901-3355 x 7246433", "18009013355", "E3", 0, "7246433"},
        {us, "(800) 901-3355 , ext 7246433", "18009013355", "E3", 0, "7246433"},
        {us, "(212)123-1234 x508/x1234", "12121231234", "E3", 0, "508"},
        {russian, "8 (423) 202-25-11, dob. 100", "84232022511", "E", 0, "100"},
        {german, "03 3316005 #3456", "033316005", "E", 0, "3456"},
        {german, "03-1234-5678 nei xian123", "0312345678", "E", 0, "123"},
        // A marker with no digits behind it: left out, nothing to say but
        // the words that are not markers.
        {german, "030 1234 ext.", "0301234", "", 0},
        {german, "030 1234, evenings", "0301234", "W", 0, "", "evenings"},
        {german, "030 1234#", "0301234", "", 0},
        {german, "030 1234 x 99 (office)", "0301234", "EW", 0, "99", "office"},
        // Letters: capitals are keypad digits once the number has begun, and
        // so is a word joined to the digits or to such a word by "-", "." or
        // nothing, whatever its case; a marker followed by letters is a word.
        {german, "0800 FLOWERS", "08003569377", "", 0},
        {german, "+1-800-LAWYERS", "0018005299377", "1", 0},
        {us, "1 800 ELEPHANT", "180035374268", "", 0},
        {german, "0800 X-RAY", "08009729", "", 0},
        {us, "1-800-flowers", "18003569377", "", 0},
        {us, "1-800-Flowers", "18003569377", "", 0},
        {us, "1.800.flowers", "18003569377", "", 0},
        {german, "0800-Flowers", "08003569377", "", 0},
        {german, "0800flowers", "08003569377", "", 0},
        {us, "1-800-got-junk", "18004685865", "", 0},
        // A word with a small letter after a space or in brackets is a note,
        // as are letters before the first digit and in a service code: not
        // dialled, and said.
        {german, "+49 30 1234 privat", "0301234", "W123", 0, "", "privat"},
        {german, "0800 flowers", "0800", "W", 0, "", "flowers"},
        {german, "030 1234 (home)", "0301234", "W", 0, "", "home"},
        {german, "030 1234 -privat", "0301234", "W", 0, "", "privat"},
        {german, "+49 30 1234 privat, home", "0301234", "W123", 0, "", "privat, home"},
        {german, "FLOWERS", "", "W", 0, "", "FLOWERS"},
        {german, "*100# Guthaben", "*100#", "W", 0, "", "Guthaben"},
        // Service codes: kept as typed, not rewritten; the user's prefix
        // goes in front as of every number.
        {german, "*100#", "*100#", "", 0},
        {german, " #31#030 1234", "#31#0301234", "", 0},
        {german, "*31#0301234", "*31#0301234", "", 0},
        {with("00", "49", "0", "0"), "*100#", "0*100#", "", 0},
        // A leading "+" behind spaces, tabs and "("; "+" alone is nothing.
        {german, " +49 30 1234", "0301234", "123", 0},
        {german, "\t+49 30 1234", "0301234", "123", 0},
        {german, "( +49 ) 30 1234", "0301234", "123", 0},
        {german, "(+)", "", "", 0},
        // ... and behind a note of letters before the number: still international.
        {german, "Tel. privat +49 30 1234", "0301234", "W123", 0, "", "Tel, privat"},
        {german, "Mobil: +49 30 1234", "0301234", "W123", 0, "", "Mobil"},
        {german, "Tel.-Nr./Fax (+1) 212 555 1234", "0012125551234", "W1", 0, "", "Tel, Nr, Fax"},
        {us, "Work +49 30 1234", "01149301234", "W1", 0, "", "Work"},
        // National numbers of the NANP get the trunk prefix; others, and
        // countries without the length, stay as they are.
        {us, "(212) 555-1234", "12125551234", "3", 0},
        {us, "(800) 212-3456", "18002123456", "3", 0},
        {us, "1 212 555 1234", "12125551234", "", 0},
        {us, "555-1234", "5551234", "", 0},
        {german, "(212) 555-1234", "2125551234", "", 0},
        // Foreign trunk prefixes: the code's own in brackets, and bare where
        // no number of the code begins with it.
        {german, "+44 020 7946 0000", "00442079460000", "1", 0},
        {german, "+7 (8)301 123-45-67", "0073011234567", "1", 0},
        {german, "+36 (06)1 234 5678", "003612345678", "1", 0},
        {german, "+6403-331-6005", "006433316005", "1", 0},
        {german, "+1 (1) 212 555 1234", "0012125551234", "1", 0},
        {us, "+44 (0)20 7946 0000", "011442079460000", "1", 0},
        // ... and no more: Russia's 800 numbers, an unbracketed 8 of Russia,
        // Italy's leading 0, a bracketed group that is not the prefix.
        {german, "+7 800 555-35-35", "0078005553535", "1", 0},
        {german, "+7 8 301 123-45-67", "00783011234567", "1", 0},
        {german, "+39 06 1234 5678", "00390612345678", "1", 0},
        {german, "+36 (1) 234 5678", "003612345678", "1", 0},
    };
    for (const Row &row : rows)
        check(row);
    qdtest::setCallingCodes({});
}

}  // namespace

// The dial string: every row of the rewriting rules, the two mended rows and
// the refusals past 63 characters, with the lines written compared whole.
#include "plugin_settings.h"
#include "stdout_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using qdtest::Settings;

const Settings german{};  // "00", "49", "0", no prefix
Settings with(const char *idd, const char *code, const char *ndd, const char *prefix)
{
    return Settings{idd, code, ndd, prefix};
}

// Lines: '1', '2', '3' as numbered in the rewriting rules, 'L' the refusal.
std::string linesFor(const std::string &codes)
{
    std::string out;
    for (char c : codes) {
        switch (c) {
        case '1': out += "Phone number has IDD prefix.\n"; break;
        case '2': out += "Phone number has IDD prefix but is local call\n"; break;
        case '3': out += "Adding NDD prefix to phone number\n"; break;
        case 'L': out += "Phone number is too long to dial\n"; break;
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
};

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
        {german, "(+49) 30 1234", "49301234", "", 0},
        {german, "+49", "0", "123", 0},
        {german, "+", "00", "1", 0},
        {german, "0800-ABC-12", "080012", "", 0},
        {german, "#31#030 1234", "310301234", "", 0},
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

    for (const Row &row : rows) {
        SCOPED_TRACE("number \"" + row.number + "\" idd \"" + row.settings.idd + "\" code \"" + row.settings.code +
                     "\" ndd \"" + row.settings.ndd + "\" prefix \"" + row.settings.prefix + "\"");
        ASSERT_LE(row.number.size(), 63u);
        qdtest::setSettings(row.settings);

        // The number buffer, with guard bytes behind it.
        char buffer[64 + 16];
        std::memset(buffer, 0x5A, sizeof buffer);
        std::memset(buffer, 0, 64);
        std::memcpy(buffer, row.number.data(), row.number.size());

        qdtest::StdoutCapture capture;
        int result = buildDialString(buffer);
        std::string out = capture.finish();

        EXPECT_EQ(result, row.result);
        EXPECT_EQ(out, linesFor(row.lines));
        EXPECT_EQ(std::string(buffer, strnlen(buffer, 64)), row.dial);
        for (size_t i = row.dial.size(); i < 64; ++i)
            ASSERT_EQ(buffer[i], 0) << "byte " << i << " behind the dial string";
        for (size_t i = 64; i < sizeof buffer; ++i)
            ASSERT_EQ(buffer[i], 0x5A) << "byte " << i << " past the number buffer";
    }
}

}  // namespace

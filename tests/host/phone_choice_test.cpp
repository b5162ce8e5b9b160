/*
 * Checks that parsePhoneChoice accepts a USB port path or a bus:address pair and refuses other
 * text with a fixed message, and that isChosenPhone matches a device by just the form that was
 * given.
 */
#include "dial/phone_choice.h"

#include <gtest/gtest.h>

namespace {

using qd::host::isChosenPhone;
using qd::host::parsePhoneChoice;

TEST(PhoneChoice, APortPathOrBusAndAddress)
{
    std::string error;
    auto port = parsePhoneChoice("1-4.2", &error);
    ASSERT_TRUE(port) << error;
    EXPECT_TRUE(isChosenPhone(*port, "1-4.2", 1, 9));
    EXPECT_FALSE(isChosenPhone(*port, "1-4", 1, 9));
    EXPECT_FALSE(isChosenPhone(*port, "1-4.2.1", 1, 9));

    auto at = parsePhoneChoice("001:005", &error);
    ASSERT_TRUE(at) << error;
    // Leading zeros do not count, and the port is ignored: bus 1 with address 5 matches at port
    // 3-1, but port 1-5 with address 6 does not.
    EXPECT_TRUE(isChosenPhone(*at, "3-1", 1, 5));
    EXPECT_FALSE(isChosenPhone(*at, "1-5", 1, 6));
    EXPECT_FALSE(isChosenPhone(*at, "1-5", 2, 5));
}

TEST(PhoneChoice, RefusesWhatNamesNoPort)
{
    for (const char *bad : {"", "1", "1-", "-1", "1-0", "1-4.", "1-4..2", "1-256", "x-1", "1-1.1.1.1.1.1.1.1",
                            "1:", ":5", "0:5", "1:0", "1:128", "256:1", "1:5:6", "1-4.2 ", "+1-4"}) {
        std::string error;
        EXPECT_FALSE(parsePhoneChoice(bad, &error)) << bad;
        EXPECT_EQ(error, std::string("phone \"") + bad +
                             "\" refused: give its USB port as 'quilldial phones' shows it (e.g. 1-4.2), or "
                             "bus:address (e.g. 1:5)");
    }
    // The longest path and highest numbers still accepted, next to the refused eight-part path,
    // 256:1 and 1:128.
    std::string error;
    EXPECT_TRUE(parsePhoneChoice("3-1.2.3.4.5.6.7", &error)) << error;
    EXPECT_TRUE(parsePhoneChoice("255:127", &error)) << error;
}

}  // namespace

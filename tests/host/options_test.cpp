/*
 * Checks how parseOptions sorts command-line words into option fields and remaining arguments.
 * Successful cases compare the filled Options, while refused ones compare the exact error text, so
 * rewording a message in the parser means changing it here too. Both the overload taking a list of
 * words and the one taking main's argc and argv are exercised.
 */
#include "cli/options.h"

#include <gtest/gtest.h>

namespace {

using qd::host::Options;
using qd::host::parseOptions;

TEST(Options, StandAnywhereBeforeTheEndOfOptions)
{
    Options o;
    std::string error;
    // B is consumed as the value of --bundle and so is missing from args. After "--" even words
    // that look like options are arguments, and the "--" itself is dropped.
    ASSERT_TRUE(parseOptions({"dial", "-n", "--bundle", "B", "+49 30", "--trace", "--", "-t", "--x"}, &o, &error))
        << error;
    EXPECT_TRUE(o.dryRun);
    EXPECT_TRUE(o.trace);
    EXPECT_EQ(o.bundle, "B");
    EXPECT_EQ(o.args, (std::vector<std::string>{"dial", "+49 30", "-t", "--x"}));
}

TEST(Options, ValuesInBothForms)
{
    Options o;
    std::string error;
    ASSERT_TRUE(parseOptions({"--bundle=D", "--contacts", "c.vcf", "--simulate=s.json", "-", "--country", "de",
                              "--phone=1-4.2", "--notify"},
                             &o, &error))
        << error;
    EXPECT_TRUE(o.notify);
    EXPECT_EQ(o.country, "de");
    EXPECT_EQ(o.phone, "1-4.2");
    EXPECT_EQ(o.bundle, "D");
    EXPECT_TRUE(o.haveContacts);
    EXPECT_EQ(o.contactsFile, "c.vcf");
    EXPECT_TRUE(o.simulate);
    EXPECT_EQ(o.scenario, "s.json");
    // A lone "-" is an argument, not an option.
    EXPECT_EQ(o.args, std::vector<std::string>{"-"});
}

TEST(Options, RefusesWhatItCannotUse)
{
    struct Case {
        std::vector<std::string> words;
        const char *error;
    };
    for (const Case &c : {
             // A value that is missing and one that is empty give different messages, whether the
             // empty one is attached with = or stands as its own word.
             Case{{"--bundle"}, "option --bundle needs a value"},
             Case{{"--bundle="}, "option --bundle needs a value, not an empty one"},
             Case{{"--bundle", ""}, "option --bundle needs a value, not an empty one"},
             Case{{"--contacts="}, "option --contacts needs a value, not an empty one"},
             Case{{"--simulate="}, "--simulate= needs a scenario file"},
             Case{{"dial", "--country"}, "option --country needs a value"},
             Case{{"--phone="}, "option --phone needs a value, not an empty one"},
             Case{{"dial", "--frobnicate"}, "unknown option --frobnicate"},
             Case{{"--bundlex=D"}, "unknown option --bundlex=D"},
             Case{{"-nt"}, "unknown option -nt"},
             // Control characters typed in an option are shown escaped, never sent to the terminal.
             Case{{"--\x1b]0;x\a"}, "unknown option --\\x1b]0;x\\x07"},
         }) {
        Options o;
        std::string error;
        EXPECT_FALSE(parseOptions(c.words, &o, &error)) << c.words[0];
        EXPECT_EQ(error, c.error);
    }
}

TEST(Options, TakesMainsArguments)
{
    // The program's name in argv[0] must not turn up in args, which holds just the word after -V.
    const char *argv[] = {"quilldial", "-V", "phones"};
    Options o;
    std::string error;
    ASSERT_TRUE(parseOptions(3, argv, &o, &error));
    EXPECT_TRUE(o.version);
    EXPECT_EQ(o.args, std::vector<std::string>{"phones"});
}

}  // namespace

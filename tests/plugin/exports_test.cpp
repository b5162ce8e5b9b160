// The module exports exactly the plug-in's own names.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

namespace {

// Lists the built module's dynamic symbols with nm, drops those added by the linker or
// AddressSanitizer, and compares the rest as a set, so a missing name fails just as an extra one
// does.
TEST(Exports, ExactlyThePluginsNames)
{
    std::string command = "nm -D --defined-only '" QD_PLUGIN_MODULE "'";
    FILE *nm = popen(command.c_str(), "r");
    ASSERT_NE(nm, nullptr);
    std::set<std::string> names;
    char line[512];
    while (fgets(line, sizeof line, nm)) {
        std::istringstream fields(line);
        std::string address, type, name;
        fields >> address >> type >> name;
        if (name.empty())
            name = type;  // no address column
        // AddressSanitizer's indicator beside each exported variable.
        if (name.rfind("__odr_asan.", 0) == 0)
            continue;
        names.insert(name);
    }
    // pclose returns the command's exit status. Without this check a failed nm would look like a
    // module with few or no exports.
    ASSERT_EQ(pclose(nm), 0) << command;

    // Erasing a name that is absent does nothing, so it does not matter which of these the linker
    // emits.
    for (const char *linkers : {"_init", "_fini", "_edata", "_end", "__bss_start"})
        names.erase(linkers);
    const std::set<std::string> expected = {
        "ABActionRegisterCallbacks", "actionProperty", "actionTitle",   "actionEnabled", "actionSelected",
        "QuilldialInit",            "dealWithDevice", "dealWithInterface", "dealWithPipes", "sendATCommand",
        "transferData",             "countryISO",     "numberPrefix",  "phoneCode",     "phoneIDD",
        "phoneNDD",                 "dialNumCString", "atCommand",     "masterPort"};
    EXPECT_EQ(names, expected);
}

}  // namespace

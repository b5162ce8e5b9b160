// Reads "REGION<TAB>NUMBER" lines and writes, for each, the dial string the
// plug-in makes of NUMBER for a user in REGION ("!" when it refuses), with
// the built bundle's country table. The plug-in's own lines are discarded.
#include "plugin/Quilldial.h"
#include "qd/bundle.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <string>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s BUNDLE < cases\n", argv[0]);
        return 2;
    }
    std::string error;
    if (!qd::openBundle(argv[1], &error)) {
        std::fprintf(stderr, "%s: %s\n", argv[1], error.c_str());
        return 2;
    }
    // Results go to the first standard output; the plug-in's lines to nowhere.
    std::FILE *results = fdopen(dup(STDOUT_FILENO), "w");
    int null = open("/dev/null", O_WRONLY);
    if (!results || null < 0 || dup2(null, STDOUT_FILENO) < 0) return 2;
    std::ios::sync_with_stdio(false);

    std::string line, region;
    while (std::getline(std::cin, line)) {
        size_t tab = line.find('\t');
        if (tab == std::string::npos || tab == 0) return 2;
        if (line.compare(0, tab, region) != 0) {
            region = line.substr(0, tab);
            setenv("LC_ALL", ("xx_" + region + ".UTF-8").c_str(), 1);
            ABActionCallbacks *record = ABActionRegisterCallbacks();
            if (!record) return 3;
            std::free(record);
        }
        std::string number = line.substr(tab + 1);
        char buffer[64] = {0};
        if (number.size() > 62) return 2;
        std::memcpy(buffer, number.data(), number.size());
        int refused = buildDialString(buffer);
        std::fprintf(results, "%s\n", refused ? "!" : buffer);
    }
    std::fflush(stdout);
    return std::fclose(results) == 0 ? 0 : 1;
}

// What the fuzz targets share: their input read a byte at a time, a check
// that names its place before the abort libFuzzer reports, files and a
// private folder for the targets that read files, and the commands of a dial.
#pragma once

#include "atdial/protocol.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace fuzzsupport {

// The fuzzer's bytes, taken from the front; 0 once they are used up.
struct Input {
    const std::uint8_t *p = nullptr;
    std::size_t n = 0;
    bool more() const { return n > 0; }
    std::uint8_t byte()
    {
        if (!n) return 0;
        --n;
        return *p++;
    }
    // Two bytes, the low one first.
    std::uint16_t word()
    {
        const std::uint8_t low = byte();
        return static_cast<std::uint16_t>(low | byte() << 8);
    }
};

[[noreturn]] inline void failed(const char *file, int line)
{
    const char *name = std::strrchr(file, '/');
    std::fprintf(stderr, "%s:%d: check failed\n", name ? name + 1 : file, line);
    std::abort();
}

inline void writeFile(const std::string &path, std::string_view bytes);

// A folder of the target's own, named for it, under TMPDIR or /tmp.
inline std::string privateFolder(const char *name)
{
    const char *tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/qd-fuzz-" + name + "-XXXXXX";
    if (!mkdtemp(dir.data())) failed(__FILE__, __LINE__);
    return dir;
}

// The commands the plug-in sends the phone to dial a number, in order.
inline std::vector<std::string> dialCommands(const std::string &number)
{
    return {"ATZ\n",       "AT^SGCI=1\n",  "AT^SAPD=0\n", "AT^SAPD=10\n",
            "AT^SGACI?\n", "AT1^SCTP=1\n", "AT1+VLS=7\n", QD_DIAL_COMMAND_PREFIX + number + "\n"};
}

}  // namespace fuzzsupport

#define check(ok) ((ok) ? void() : fuzzsupport::failed(__FILE__, __LINE__))

inline void fuzzsupport::writeFile(const std::string &path, std::string_view bytes)
{
    std::FILE *f = std::fopen(path.c_str(), "wb");
    check(f != nullptr);
    check(std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size());
    check(std::fclose(f) == 0);
}

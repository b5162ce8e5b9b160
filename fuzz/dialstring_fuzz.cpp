// The dial string rewrite with random settings and text.
//
// Input: five settings (numberPrefix, phoneCode, phoneIDD, phoneNDD,
// countryISO), each a length byte (taken modulo 7) and that many bytes; then
// the number text, cut to 63 bytes. The number buffer holds the text, its NUL
// and stale bytes behind it, as after a conversion into an unprepared buffer.
//
// Checked: no access outside the buffers (ASan); a result is NUL-terminated
// within 63 characters and made only of digits and the settings' characters,
// begins with numberPrefix, and leaves the settings alone; a refusal leaves
// an empty buffer.
#include "plugin/Quilldial.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct Input {
    const std::uint8_t *p;
    std::size_t n;
    std::uint8_t byte()
    {
        if (!n)
            return 0;
        --n;
        return *p++;
    }
};

void fillSetting(char *setting, Input &in)
{
    std::memset(setting, 0, 7);
    std::size_t len = in.byte() % 7;
    for (std::size_t i = 0; i < len; ++i)
        setting[i] = static_cast<char>(in.byte());
}

bool fromSettings(char c, const char *const *settings)
{
    for (int i = 0; i < 3; ++i)
        if (std::memchr(settings[i], c, strnlen(settings[i], 6)))
            return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The rewrite logs its decisions; they are of no interest here.
    if (!std::freopen("/dev/null", "w", stdout))
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Input in{data, size};
    fillSetting(numberPrefix, in);
    fillSetting(phoneCode, in);
    fillSetting(phoneIDD, in);
    fillSetting(phoneNDD, in);
    fillSetting(countryISO, in);

    char saved[5][7];
    const char *settings[5] = {numberPrefix, phoneCode, phoneIDD, phoneNDD, countryISO};
    for (int i = 0; i < 5; ++i)
        std::memcpy(saved[i], settings[i], 7);

    // Exactly 64 bytes on the heap, so that ASan sees the slightest overrun.
    char *number = static_cast<char *>(std::malloc(64));
    std::memset(number, 0xA5, 64);
    std::size_t len = in.n < 63 ? in.n : 63;
    std::memcpy(number, in.p, len);
    number[len] = '\0';

    int refused = buildDialString(number);

    if (refused != 0 && refused != 1)
        std::abort();
    if (refused) {
        if (number[0] != '\0')
            std::abort();
    } else {
        std::size_t out = strnlen(number, 64);
        if (out > 63)
            std::abort();
        const char *sources[3] = {phoneIDD, phoneNDD, numberPrefix};
        for (std::size_t i = 0; i < out; ++i) {
            char c = number[i];
            if (!(c >= '0' && c <= '9') && !fromSettings(c, sources))
                std::abort();
        }
        std::size_t prefix = strnlen(numberPrefix, 6);
        if (std::strncmp(number, numberPrefix, prefix) != 0)
            std::abort();
    }
    for (int i = 0; i < 5; ++i)
        if (std::memcmp(saved[i], settings[i], 7) != 0)
            std::abort();
    std::free(number);
    return 0;
}

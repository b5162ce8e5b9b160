// The vCard reader. Checked: no memory error (ASan); a failure names the
// file and a line; every contact has a name.
#include "vcard.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char *>(data), size);
    std::vector<qd::host::ContactRecord> contacts;
    std::string error;
    if (qd::host::parseVCards(text, "fuzz.vcf", &contacts, &error)) {
        for (const qd::host::ContactRecord &c : contacts) {
            if (c.name.empty())
                std::abort();
            for (const qd::host::PhoneEntry &p : c.phones)
                if (p.label.empty())
                    std::abort();
        }
    } else if (error.rfind("fuzz.vcf:", 0) != 0) {
        std::abort();
    }
    return 0;
}

// The vCard reader. Checked beyond ASan/UBSan:
// - read from a file in small blocks (the first byte sets their size), the
//   text gives exactly what it gives in memory, error included;
// - a failure names the file and a line of the text;
// - every name is non-empty UTF-8 on one line that terminalText() makes free
//   of control characters; every number that can be dialled is UTF-8 without control
//   characters, every other one says where and why; labels agree with the
//   kind of number; lines grow from contact to contact and lie in the text;
//   warnings name the file and a line;
// - written back as plain vCards, the contacts read back the same.
#include "common/text.h"
#include "contacts/contact_choice.h"
#include "contacts/vcard.h"
#include "fuzz_support.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using qd::host::ContactRecord;
using qd::host::PhoneEntry;
using qd::host::PhoneKind;

int lineCount(std::string_view text)
{
    int n = 1;
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) ++n;
    return n;
}

// "fuzz.vcf:<n>: " with 1 <= n <= lines.
bool namesALine(const std::string &s, int lines)
{
    const std::string prefix = "fuzz.vcf:";
    if (s.rfind(prefix, 0) != 0) return false;
    size_t i = prefix.size();
    long n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && n <= lines)
        n = n * 10 + (s[i++] - '0');
    return i > prefix.size() && n >= 1 && n <= lines && s.compare(i, 2, ": ") == 0;
}

bool controlFree(std::string_view s)
{
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = s[i];
        if (c < 0x20 || c == 0x7f) return false;
        if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0) return false;
    }
    return true;
}

bool sameContacts(const std::vector<ContactRecord> &a, const std::vector<ContactRecord> &b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].name != b[i].name || a[i].line != b[i].line || a[i].warnings != b[i].warnings ||
            a[i].phones.size() != b[i].phones.size())
            return false;
        for (size_t k = 0; k < a[i].phones.size(); ++k) {
            const PhoneEntry &p = a[i].phones[k], &q = b[i].phones[k];
            if (p.number != q.number || p.types != q.types || p.problem != q.problem || p.notes != q.notes ||
                p.line != q.line || p.preference != q.preference)
                return false;
        }
    }
    return true;
}

std::string escaped(std::string_view s)
{
    std::string out;
    for (char c : s) {
        if (c == '\\' || c == ';' || c == ',') out += '\\';
        out += c;
    }
    return out;
}

// The contacts as a plain vCard 4.0 file: FN, and each dialable TEL as text.
std::string written(const std::vector<ContactRecord> &contacts)
{
    std::string out;
    for (const ContactRecord &c : contacts) {
        out += "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:" + escaped(c.name) + "\r\n";
        for (const PhoneEntry &p : c.phones) {
            if (!p.problem.empty()) continue;
            out += "TEL";
            for (const std::string &t : p.types)
                out += ";TYPE=\"" + t + "\"";
            out += ":" + escaped(p.number) + "\r\n";
        }
        out += "END:VCARD\r\n";
    }
    return out;
}

void checkContacts(const std::vector<ContactRecord> &contacts, int lines)
{
    int previous = 0;
    for (const ContactRecord &c : contacts) {
        check(c.line > previous && c.line <= lines);
        previous = c.line;
        check(!c.name.empty() && qd::host::validUtf8(c.name) && controlFree(qd::host::terminalText(c.name)));
        check(c.name.find_first_of("\r\n") == std::string::npos);
        for (const std::string &w : c.warnings)
            check(namesALine(w, lines));
        int phoneLine = c.line;
        for (const PhoneEntry &p : c.phones) {
            check(p.line > phoneLine - 1 && p.line <= lines);
            phoneLine = p.line;
            check(!p.number.empty());
            check(p.preference >= 0 && p.preference <= 100);
            if (p.problem.empty()) {
                check(qd::host::validUtf8(p.number) && controlFree(p.number));
            } else {
                check(namesALine(p.problem, lines));
            }
            bool faxLabel = p.label.size() >= 3 && p.label.compare(p.label.size() - 3, 3, "fax") == 0;
            check(faxLabel == (p.kind == PhoneKind::Fax));
            check((p.label == "pager") == (p.kind == PhoneKind::Pager));
            check((p.label == "modem") == (p.kind == PhoneKind::Modem));
            if (p.kind == PhoneKind::Voice)
                check(p.label == "mobile" || p.label == "main" || p.label == "work" || p.label == "home" ||
                      p.label == "other");
        }
        int chosen = qd::host::defaultPhone(c);
        if (chosen >= 0)
            check(c.phones[size_t(chosen)].kind == PhoneKind::Voice && c.phones[size_t(chosen)].problem.empty());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0) return 0;
    const std::size_t block = 1 + data[0] % 64;
    std::string_view text(reinterpret_cast<const char *>(data) + 1, size - 1);
    const int lines = lineCount(text);

    std::vector<ContactRecord> contacts;
    std::string error;
    bool ok = qd::host::parseVCards(text, "fuzz.vcf", &contacts, &error);
    if (ok)
        checkContacts(contacts, lines);
    else
        check(namesALine(error, lines));

    // The same text from a file, read in small blocks.
    int fd = memfd_create("fuzz.vcf", MFD_CLOEXEC);
    check(fd >= 0);
    check(write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()));
    check(lseek(fd, 0, SEEK_SET) == 0);
    auto reader = qd::host::VCardReader::fromDescriptor(fd, "fuzz.vcf", block);
    std::vector<ContactRecord> fromFile;
    ContactRecord c;
    while (reader->next(&c))
        fromFile.push_back(std::move(c));
    check(sameContacts(contacts, fromFile));
    check(reader->error() == (ok ? "" : error));

    // Written back and read again: the same names and dialable numbers.
    if (ok) {
        std::vector<ContactRecord> again;
        std::string againError;
        check(qd::host::parseVCards(written(contacts), "fuzz.vcf", &again, &againError));
        check(again.size() == contacts.size());
        for (size_t i = 0; i < contacts.size(); ++i) {
            check(again[i].name == contacts[i].name);
            size_t k = 0;
            for (const PhoneEntry &p : contacts[i].phones) {
                if (!p.problem.empty()) continue;
                check(k < again[i].phones.size() && again[i].phones[k].number == p.number &&
                      again[i].phones[k].kind == p.kind);
                ++k;
            }
            check(k == again[i].phones.size());
        }
    }
    return 0;
}

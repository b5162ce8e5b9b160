// String transforms over ICU: digits of every script and other scripts to
// Latin, full-width forms to half-width, and combining marks removed.
#include "internal.h"

#include <unicode/translit.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include <memory>
#include <mutex>

using qd::as;

extern "C" {
const CFStringRef kCFStringTransformToLatin = QDConstantString("QDTransformToLatin");
const CFStringRef kCFStringTransformFullwidthHalfwidth = QDConstantString("QDTransformFullwidthHalfwidth");
const CFStringRef kCFStringTransformStripCombiningMarks = QDConstantString("QDTransformStripCombiningMarks");
}

namespace {

// One ICU transliterator, made on first use and kept; null when ICU cannot
// make it. Transliterating goes through the lock: ICU's compound
// transliterators are not meant to be shared between threads unguarded.
class Cached {
public:
    explicit Cached(const char *id) : id_(id) {}

    bool apply(icu::UnicodeString &text)
    {
        std::call_once(once_, [this] {
            UErrorCode status = U_ZERO_ERROR;
            std::unique_ptr<icu::Transliterator> t(icu::Transliterator::createInstance(
                icu::UnicodeString::fromUTF8(id_), UTRANS_FORWARD, status));
            if (U_SUCCESS(status) && t)
                translit_ = std::move(t);
        });
        if (!translit_)
            return false;
        std::lock_guard<std::mutex> guard(lock_);
        translit_->transliterate(text);
        return true;
    }

private:
    const char *id_;
    std::once_flag once_;
    std::mutex lock_;
    std::unique_ptr<icu::Transliterator> translit_;
};

Cached &anyLatin()
{
    static Cached *c = new Cached("Any-Latin");  // kept for the life of the process
    return *c;
}

Cached &fullHalf()
{
    static Cached *c = new Cached("Fullwidth-Halfwidth");
    return *c;
}

Cached &stripMarks()
{
    static Cached *c = new Cached("NFD; [:Nonspacing Mark:] Remove; NFC");
    return *c;
}

// Every code point of general category Nd becomes its ASCII digit.
icu::UnicodeString asciiDigits(const std::u16string &in)
{
    icu::UnicodeString out;
    std::size_t i = 0;
    while (i < in.size()) {
        UChar32 c;
        U16_NEXT(in.data(), i, in.size(), c);
        if (c >= 0x80 && u_charType(c) == U_DECIMAL_DIGIT_NUMBER) {
            int32_t v = u_charDigitValue(c);
            if (v >= 0 && v <= 9)
                c = '0' + v;
        }
        out.append(c);
    }
    return out;
}

}  // namespace

extern "C" {

Boolean CFStringTransform(CFMutableStringRef string, CFRange *range, CFStringRef transform, Boolean reverse)
{
    QDStringObj *s = qd::asMutable<QDStringObj>(string);
    const QDStringObj *t = as<QDStringObj>(transform);
    if (!s || !s->mutable_ || !t || reverse)
        return false;
    const bool toLatin = t->equals(*as<QDStringObj>(kCFStringTransformToLatin));
    const bool halfwidth = t->equals(*as<QDStringObj>(kCFStringTransformFullwidthHalfwidth));
    const bool strip = t->equals(*as<QDStringObj>(kCFStringTransformStripCombiningMarks));
    if (!toLatin && !halfwidth && !strip) return false;

    const std::size_t length = s->length();
    std::size_t from = 0, count = length;
    if (range) {
        if (range->location < 0 || range->length < 0 || static_cast<std::size_t>(range->location) > length ||
            static_cast<std::size_t>(range->length) > length - static_cast<std::size_t>(range->location))
            return false;
        from = static_cast<std::size_t>(range->location);
        count = static_cast<std::size_t>(range->length);
    }
    // ASCII text is already Latin with ASCII digits and has no full-width forms.
    if (!s->wide)
        return true;

    std::u16string all = s->toUnits();
    std::u16string part = all.substr(from, count);
    icu::UnicodeString text;
    if (toLatin) {
        text = asciiDigits(part);
        if (!anyLatin().apply(text))
            return false;
    } else {
        text = icu::UnicodeString(part.data(), static_cast<int32_t>(part.size()));
        if (!(halfwidth ? fullHalf() : stripMarks()).apply(text)) return false;
    }
    std::u16string result(text.getBuffer(), static_cast<std::size_t>(text.length()));
    all.replace(from, count, result);
    s->assign(all);
    if (range)
        range->length = static_cast<CFIndex>(result.size());
    return true;
}

}  // extern "C"

#include "contacts/phone_match.h"

#include "contacts/teluri.h"

#include <phonenumbers/phonenumber.pb.h>
#include <phonenumbers/phonenumberutil.h>

#include <algorithm>

namespace qd::host {
namespace {

using i18n::phonenumbers::PhoneNumber;
using i18n::phonenumbers::PhoneNumberUtil;

// How many of the national number's last digits the candidates must end
// in: the subscriber's part, written the same in every form (a trunk or
// mobile prefix may change before it).
constexpr std::size_t kCandidateDigits = 7;

// The longest text read as a number; a longer one is not a phone number.
constexpr std::size_t kMaxText = 250;

}  // namespace

std::optional<ReadNumber> readNumber(std::string_view text, const std::string &country)
{
    if (text.size() > kMaxText) return std::nullopt;
    std::string input(text);
    // A tel: URI as the dial reads it: its number, its other parts left out.
    if (isTelUri(input)) {
        TelNumber tel;
        std::string error;
        if (!parseTelUri(input, &tel, &error)) return std::nullopt;
        input = tel.number;
    }
    const PhoneNumberUtil *util = PhoneNumberUtil::GetInstance();
    // "ZZ", the unknown region, reads only numbers with their country code.
    const std::string region = country.size() == 2 ? country : "ZZ";
    PhoneNumber parsed;
    if (util->ParseAndKeepRawInput(input, region, &parsed) != PhoneNumberUtil::NO_PARSING_ERROR) return std::nullopt;
    // "49 30 9876543" is read as German only by a guess; the dial would
    // dial those digits as they are.
    if (parsed.country_code_source() == PhoneNumber::FROM_NUMBER_WITHOUT_PLUS_SIGN) return std::nullopt;
    ReadNumber out;
    util->Format(parsed, PhoneNumberUtil::E164, &out.e164);
    util->GetNationalSignificantNumber(parsed, &out.national);
    if (parsed.has_extension()) out.extension = parsed.extension();
    if (out.national.empty() || out.e164.size() < 2) return std::nullopt;
    return out;
}

bool sameNumber(const ReadNumber &a, const ReadNumber &b)
{
    if (a.e164 != b.e164) return false;
    return a.extension.empty() || b.extension.empty() || a.extension == b.extension;
}

std::string candidatePattern(const ReadNumber &number)
{
    const std::string &digits = number.national;
    std::string pattern;
    for (std::size_t i = digits.size() - std::min(digits.size(), kCandidateDigits); i < digits.size(); ++i) {
        if (!pattern.empty()) pattern += "[^0-9]*";
        pattern += digits[i];
    }
    return pattern;
}

}  // namespace qd::host

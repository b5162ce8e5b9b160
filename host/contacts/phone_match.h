// Whether a stored phone number is the number dialled: both are read with
// the user's country (the country whose rules the dial uses, not the
// locale of whatever reads them) into international numbers (E.164), and
// the two must be the same. So "030 9876543", "+49 30 9876543",
// "0049-30-9876543" and "tel:+49-30-9876543" are one number for a user in
// Germany, and "+43 30 9876543" another. Only the address-book module uses
// this: it brings libphonenumber, which the program's start does without.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qd::host {

struct ReadNumber {
    std::string e164;       // "+49309876543"
    std::string national;   // the national significant number, "309876543"
    std::string extension;  // "55" of "... ext. 55"; empty when none
};

// text (as a contact or a tel: link holds it) read with country, an ISO
// 3166 code such as "DE"; without a country only a number written with its
// country code is read. Nothing when it is not a phone number, or when
// only a guess would make it one (digits that begin with a country code
// but have no "+" or international prefix before them).
std::optional<ReadNumber> readNumber(std::string_view text, const std::string &country);

// The same number: the same E.164 form, and not two different extensions
// (an extension on one side only still reaches the number dialled).
bool sameNumber(const ReadNumber &a, const ReadNumber &b);

// A regular expression that every stored form of the number matches, as the
// books' summary keeps it (lower case, separators kept): the last digits of
// its national number with anything but digits between them. It finds the
// candidates only; sameNumber decides.
std::string candidatePattern(const ReadNumber &number);

}  // namespace qd::host

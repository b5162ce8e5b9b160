// Small text helpers of the host.
#pragma once

#include <string>
#include <string_view>

namespace qd::host {

bool validUtf8(std::string_view s);
// s with each byte that is not part of well-formed UTF-8 replaced by U+FFFD;
// how many were replaced in *replaced.
std::string toValidUtf8(std::string_view s, size_t *replaced = nullptr);
// Unicode case folding, for matching names ignoring case.
std::string foldCase(std::string_view utf8);
// Code points in s (how wide the text is on a terminal, near enough).
size_t textWidth(std::string_view utf8);
// Columns the text takes on a terminal: two for a wide or full-width
// character (Chinese, Japanese, Korean), one for another.
size_t displayWidth(std::string_view utf8);
// Whether a character takes two columns.
bool wideCharacter(char32_t c);
// Whether a line may break before or after c without a space: a character of
// the scripts written without spaces between words (Han, Hiragana, Katakana,
// their full-width punctuation); not Hangul, whose words have spaces.
bool breaksWithoutSpace(char32_t c);
// Whether c may not begin a line (。、，）」 and the like).
bool closingPunctuation(char32_t c);
// The text as a terminal may show it: control characters (C0, DEL, C1) and
// bytes that are not UTF-8 written as \xNN or \u{NN}, the rest unchanged.
std::string terminalText(std::string_view utf8);
// The text as words for people: control characters (C0, DEL, C1) and runs of
// spaces as one space, bytes that are not UTF-8 as U+FFFD, no space at either
// end, at most maxWidth characters ("…" after what is cut off).
std::string plainText(std::string_view s, size_t maxWidth);
// s padded with spaces to width.
std::string padded(const std::string &s, size_t width);

}  // namespace qd::host

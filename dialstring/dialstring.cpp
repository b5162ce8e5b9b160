/*
 * The dial string: the digits of a stored phone number with the
 * international, trunk and user prefixes of the user's country.
 */
#include "plugin/Quilldial.h"
#include "plugin/lines.h"

#include <stdio.h>
#include <string.h>

enum { numberSize = 64, maxDialLength = numberSize - 1 };

/* A setting is at most 6 characters, whatever its buffer holds. */
static size_t settingLength(const char *setting)
{
    return strnlen(setting, 6);
}

static int refuse(char *number)
{
    memset(number, 0, numberSize);
    puts("Phone number is too long to dial");
    return 1;
}

static Boolean isDigit(char c) { return c >= '0' && c <= '9'; }

static Boolean isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

static char lowerCase(char c) { return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c; }

/* The telephone keypad (ITU E.161): ABC 2, DEF 3, GHI 4, JKL 5, MNO 6,
 * PQRS 7, TUV 8, WXYZ 9. */
static const char keypad[27] = "22233344455566677778889999";

/* Words that begin an extension, as people write them in a number in the
 * languages of the action's title, after the conversion to ASCII (accents
 * dropped, other scripts in Latin letters: "доб." is "dob.", "内線" is
 * "nei xian"). A space stands for any run of spaces and tabs. */
static const char *const extensionWords[] = {
    /* English, and "extensión" */
    "x", "xt", "xtn", "ext", "extn", "extension", "extensio",
    /* Portuguese, Spanish, Italian, Brazilian, French, German */
    "extensao", "anexo", "int", "interno", "ramal", "poste", "durchwahl",
    /* Dutch, Swedish, Danish, Polish, Czech, Turkish, Russian */
    "toestel", "ankn", "anknytning", "lokal", "wew", "wewn", "linka", "dahili", "dob",
    /* Japanese and Chinese, Chinese, Korean */
    "nei xian", "fen ji", "naeseon"};

static Boolean isSpace(char c) { return c == ' ' || c == '\t'; }

/* Skips what may stand between an extension marker and its digits. */
static size_t skipMarkerTail(const char *text, size_t at, size_t length)
{
    while (at < length && (isSpace(text[at]) || text[at] == '.' || text[at] == ':' || text[at] == ',' ||
                           text[at] == '-' || text[at] == '='))
        ++at;
    return at;
}

/* The length of the extension word that begins at text[at] (a letter that
 * follows no letter), or 0 when there is none. */
static size_t extensionWordAt(const char *text, size_t at, size_t length)
{
    for (size_t w = 0; w < sizeof(extensionWords) / sizeof(extensionWords[0]); ++w) {
        const char *word = extensionWords[w];
        size_t in = at;
        while (*word != '\0' && in < length) {
            if (*word == ' ') {
                if (!isSpace(text[in])) break;
                while (in < length && isSpace(text[in]))
                    ++in;
                ++word;
            } else if (lowerCase(text[in]) == *word) {
                ++in;
                ++word;
            } else {
                break;
            }
        }
        if (*word == '\0' && (in == length || !isLetter(text[in]))) return in - at;
    }
    return 0;
}

/* Whether an extension word begins at text[at] (a letter that follows no
 * letter) and is followed by digits or by nothing: then the extension
 * begins there. */
static Boolean extensionMarkerAt(const char *text, size_t at, size_t length)
{
    size_t word = extensionWordAt(text, at, length);
    if (word == 0) return 0;
    size_t next = skipMarkerTail(text, at + word, length);
    return next == length || isDigit(text[next]);
}

/* The digits of an extension that begins at text[at], into digits (64
 * bytes): after its marker and separators, the digits up to the first other
 * character (spaces and hyphens between them are dropped). */
static void extensionDigits(const char *text, size_t at, size_t length, char *digits)
{
    size_t out = 0;
    memset(digits, 0, numberSize);
    if (text[at] == ',' || text[at] == ';' || text[at] == '#') ++at;
    for (;;) {
        at = skipMarkerTail(text, at, length);
        size_t word = at < length && isLetter(text[at]) ? extensionWordAt(text, at, length) : 0;
        if (word == 0) break;
        at += word;
    }
    while (at < length && out < maxDialLength) {
        if (isDigit(text[at]))
            digits[out++] = text[at];
        else if (!(isSpace(text[at]) || text[at] == '-') || at + 1 == length || !isDigit(text[at + 1]))
            break;
        ++at;
    }
}

/* Whether the word that begins at text[at] is written in capitals: those
 * are keypad letters. */
static Boolean capitalWord(const char *text, size_t at, size_t length)
{
    for (size_t i = at; i < length && isLetter(text[i]); ++i)
        if (text[i] >= 'a' && text[i] <= 'z') return 0;
    return 1;
}

/* Whether the word that begins at text[at] is joined to the dialled part
 * before it, a digit or a keypad word, by "-", "." or nothing, as vanity
 * numbers are written ("1-800-flowers", "0800-Flowers"): then it is keypad
 * letters whatever its case. A word after a space or a bracket with a small
 * letter is a note, not dialled. */
static Boolean joinedWord(const char *text, size_t at, Boolean afterKeypadWord)
{
    if (at > 0 && (text[at - 1] == '-' || text[at - 1] == '.')) --at;
    if (at == 0) return 0;
    return isDigit(text[at - 1]) || (afterKeypadWord && isLetter(text[at - 1]));
}

static size_t wordLength(const char *text, size_t at, size_t length)
{
    size_t end = at;
    while (end < length && isLetter(text[end]))
        ++end;
    return end - at;
}

/* The words of letters that are not dialled, for their line: "Tel, privat". */
typedef struct {
    char text[2 * numberSize];
    size_t length;
} LeftOutWords;

static void noteWord(LeftOutWords *words, const char *text, size_t at, size_t length)
{
    if (words->length > 0) {
        memcpy(words->text + words->length, QD_LINE_LETTERS_BETWEEN, sizeof QD_LINE_LETTERS_BETWEEN - 1);
        words->length += sizeof QD_LINE_LETTERS_BETWEEN - 1;
    }
    memcpy(words->text + words->length, text + at, length);
    words->length += length;
    words->text[words->length] = '\0';
}

/* Whether the word of letters that begins at text[at] is keypad letters:
 * once the number has begun, outside a service code, in capitals or joined
 * to the dialled part. */
static Boolean keypadWordAt(const char *text, size_t at, size_t length, Boolean begun, Boolean serviceCode,
                            Boolean afterKeypadWord)
{
    return begun && !serviceCode && (capitalWord(text, at, length) || joinedWord(text, at, afterKeypadWord));
}

/* Notes the words of an extension's text (from at on) other than its marker
 * words. */
static void noteExtensionWords(LeftOutWords *words, const char *text, size_t at, size_t length)
{
    while (at < length) {
        if (!isLetter(text[at]) || (at > 0 && isLetter(text[at - 1]))) {
            ++at;
            continue;
        }
        size_t marker = extensionWordAt(text, at, length);
        if (marker > 0) {
            at += marker;
            continue;
        }
        size_t word = wordLength(text, at, length);
        noteWord(words, text, at, word);
        at += word;
    }
}

/* Says what of the number is not dialled: the extension that begins at
 * text[end] (end == length: none), and the words of letters before it that
 * are not keypad letters and those of the extension's text but its markers.
 * Only for numbers with an extension or such a word: out of line, so that
 * the loop over the digits keeps its registers. */
__attribute__((noinline)) static void sayLeftOut(const char *text, size_t end, size_t length, Boolean serviceCode)
{
    LeftOutWords words;
    words.length = 0;
    Boolean begun = 0, keypadLetters = 0;
    for (size_t at = 0; at < end; ++at) {
        if (isDigit(text[at])) {
            begun = 1;
        } else if (isLetter(text[at]) && (at == 0 || !isLetter(text[at - 1]))) {
            keypadLetters = keypadWordAt(text, at, length, begun, serviceCode, keypadLetters);
            if (!keypadLetters) noteWord(&words, text, at, wordLength(text, at, length));
        }
    }
    if (end < length) {
        char digits[numberSize];
        extensionDigits(text, end, length, digits);
        if (digits[0] != '\0') {
            char line[numberSize + 40];
            snprintf(line, sizeof(line), QD_LINE_EXTENSION "%s" QD_LINE_EXTENSION_END, digits);
            puts(line);
        }
        noteExtensionWords(&words, text, end, length);
    }
    if (words.length > 0) {
        char line[sizeof(words.text) + 40];
        snprintf(line, sizeof(line), QD_LINE_LETTERS "%s" QD_LINE_LETTERS_END, words.text);
        puts(line);
    }
}

/* The first bracketed group of digits only, e.g. "(8)": its place in the
 * filtered text and its length. */
typedef struct {
    int output;
    size_t length;
} BracketedDigits;

/* Drops count characters at position at of the number. */
static void dropCharacters(char *number, size_t at, size_t count, char *scratch)
{
    memset(scratch, 0, numberSize);
    memcpy(scratch, number, at);
    strcpy(scratch + at, number + at + count);
    memcpy(number, scratch, numberSize);
}

/* The calling code behind the international prefix, when the country
 * table knows it with a trunk prefix: its entry and its length. */
static const CallingCodeEntry *foreignCallingCode(const char *number, size_t iddLength, size_t *codeLength)
{
    const char *digits = number + iddLength;
    int code = 0;
    for (size_t length = 1; length <= 3 && digits[0] != '0' && isDigit(digits[length - 1]); ++length) {
        code = code * 10 + (digits[length - 1] - '0');
        if (callingCodes[code].flags & callingCodeKnown) {
            *codeLength = length;
            return callingCodes[code].ndd[0] != '\0' ? &callingCodes[code] : NULL;
        }
    }
    return NULL;
}

/* Puts text (length characters) in front of the number; 1 when the result
 * would not fit. */
static int prepend(char *number, const char *text, size_t length, char *scratch)
{
    size_t numberLength = strlen(number);
    if (length + numberLength > maxDialLength) return 1;
    memset(scratch, 0, numberSize);
    memcpy(scratch, text, length);
    memcpy(scratch + length, number, numberLength);
    memset(number, 0, numberSize);
    memcpy(number, scratch, numberSize);
    return 0;
}

int buildDialString(char *number)
{
    char scratch[numberSize];
    const size_t iddLength = settingLength(phoneIDD);
    const size_t codeLength = settingLength(phoneCode);
    const size_t nddLength = settingLength(phoneNDD);
    const size_t prefixLength = settingLength(numberPrefix);

    size_t inputLength = strnlen(number, numberSize);
    if (inputLength == numberSize)
        return refuse(number);

    /* A leading "+" may stand behind spaces, tabs and "(", and behind a
     * note of letters ("Tel. privat +49 ..."), whose letters are not dialled
     * before the first digit; a service code begins with "*" or "#". */
    UInt16 start = 0;
    while (start < inputLength &&
           (isSpace(number[start]) || number[start] == '(' || isLetter(number[start]) || number[start] == '.' ||
            number[start] == ':' || number[start] == '-' || number[start] == '/'))
        ++start;
    UInt16 first = 0;
    while (first < inputLength && isSpace(number[first]))
        ++first;
    Boolean international = start < inputLength && number[start] == '+';
    const Boolean serviceCode = first < inputLength && (number[first] == '*' || number[first] == '#');

    /* 1. Keep the digits (and the letters of the keypad) up to the
     * extension; a leading "+" becomes the international prefix. A service
     * code keeps "*" and "#". Once the number has a digit, the extension
     * begins at the first ",", ";", "#" (not in a service code) or
     * extension word followed by digits or by nothing; it is never dialled.
     * The digit inside the first "(0)" is a trunk prefix that callers from
     * abroad leave out, and the first bracketed group of digits may be the
     * country's own: their places in the filtered text are noted. The
     * extension and words of letters that are not dialled are said. */
    memset(scratch, 0, sizeof(scratch));
    Boolean lettersLeftOut = 0;
    UInt8 out = 0;
    Boolean begun = 0;
    Boolean keypadWord = 0;
    UInt16 end = (UInt16)inputLength;
    int trunkOutput = -1; /* where the "0" of the first "(0)" lands */
    BracketedDigits bracketed = {-1, 0};
    for (UInt16 in = 0; in < inputLength; ++in) {
        char c = number[in];
        /* Digits and the common separators first: they are most of a number. */
        if (isDigit(c)) {
            begun = 1;
            if (out + 1u > maxDialLength) return refuse(number);
            scratch[out++] = c;
            continue;
        }
        if (c == ' ' || c == '-') continue;
        if (begun && (c == ',' || c == ';' || (c == '#' && !serviceCode))) {
            end = in;
            break;
        }
        if (isLetter(c) && (in == 0 || !isLetter(number[in - 1]))) {
            if (begun && extensionMarkerAt(number, in, inputLength)) {
                end = in;
                break;
            }
            keypadWord = keypadWordAt(number, in, inputLength, begun, serviceCode, keypadWord);
            if (!keypadWord) lettersLeftOut = 1;
        }
        if (c == '+' && in == start && international) {
            if (out + iddLength > maxDialLength) return refuse(number);
            memcpy(scratch + out, phoneIDD, iddLength);
            out = (UInt8)(out + iddLength);
            continue;
        }
        if (c == '(' && !serviceCode) {
            size_t close = in + 1u;
            while (close < inputLength && isDigit(number[close]))
                ++close;
            if (close > in + 1u && close < inputLength && number[close] == ')') {
                /* Its "0" is the next character out. */
                if (trunkOutput < 0 && close == in + 2u && number[in + 1] == '0') trunkOutput = out;
                if (bracketed.output < 0) {
                    bracketed.output = out;
                    bracketed.length = close - in - 1;
                }
            }
            continue;
        }
        if (serviceCode ? (c != '*' && c != '#') : !(keypadWord && isLetter(c))) continue;
        if (keypadWord && isLetter(c)) c = keypad[lowerCase(c) - 'a'];
        if (out + 1u > maxDialLength) return refuse(number);
        scratch[out++] = c;
    }
    if (end < inputLength || lettersLeftOut) sayLeftOut(number, end, inputLength, serviceCode);
    /* A "+" with nothing behind it has nothing to dial. */
    if (international && !begun) {
        memset(scratch, 0, sizeof(scratch));
        international = 0;
    }
    memcpy(number, scratch, numberSize);

    if (serviceCode) {
        /* Kept as typed. */
    } else if (strncmp(number, phoneIDD, iddLength) == 0) {
        /* 2. International number. */
        puts("Phone number has IDD prefix.");

        /* 3. Local when the calling code follows the prefix; an empty code
         * counts only when the prefix is empty too. */
        Boolean local = codeLength > 0 ? strncmp(number + iddLength, phoneCode, codeLength) == 0
                                       : iddLength == 0;
        if (local) {
            puts("Phone number has IDD prefix but is local call");
            memset(scratch, 0, sizeof(scratch));
            strcpy(scratch, number + iddLength + codeLength);
            memcpy(number, scratch, numberSize);

            /* 4. National numbers begin with the trunk prefix. */
            if (strncmp(number, phoneNDD, nddLength) != 0) {
                puts("Adding NDD prefix to phone number");
                if (prepend(number, phoneNDD, nddLength, scratch) != 0) return refuse(number);
            }
        } else if (iddLength > 0 || international) {
            /* A foreign number keeps no trunk prefix: the code's own right
             * behind it in brackets ("(8)"), any "(0)", and unbracketed the
             * code's own where no number of the code begins with it. */
            size_t foreignCode = 0;
            const CallingCodeEntry *entry = foreignCallingCode(number, iddLength, &foreignCode);
            const size_t at = iddLength + foreignCode;
            const size_t trunkLength = entry ? strnlen(entry->ndd, 6) : 0;
            Boolean dropped = 0;
            if (entry && bracketed.output == (int)at && bracketed.length == trunkLength &&
                strncmp(number + at, entry->ndd, trunkLength) == 0) {
                dropCharacters(number, at, trunkLength, scratch);
                dropped = 1;
            } else if (trunkOutput >= 0 && (size_t)trunkOutput >= iddLength) {
                dropCharacters(number, (size_t)trunkOutput, 1, scratch);
            }
            if (entry && !dropped && (entry->flags & callingCodeBareNDD) &&
                strncmp(number + at, entry->ndd, trunkLength) == 0)
                dropCharacters(number, at, trunkLength, scratch);
        }
    } else if (nationalNumberLength > 0 && nddLength > 0 && strlen(number) == nationalNumberLength &&
               strncmp(number, phoneNDD, nddLength) != 0) {
        /* 4. A national number written without the trunk prefix, where it
         * is dialled with it. */
        puts("Adding NDD prefix to phone number");
        if (prepend(number, phoneNDD, nddLength, scratch) != 0) return refuse(number);
    }

    /* 5. The user's prefix goes in front of every number. */
    if (numberPrefix[0] != '\0' && prepend(number, numberPrefix, prefixLength, scratch) != 0) return refuse(number);
    return 0;
}

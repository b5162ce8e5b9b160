/*
 * The dial string: the digits of a stored phone number with the
 * international, trunk and user prefixes of the user's country.
 */
#include "plugin/Quilldial.h"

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

    /* The digit inside the first "(0)": a trunk prefix that callers from
     * abroad leave out. Its place in the filtered text is noted below. */
    const char *trunk = strstr(number, "(0)");
    /* Without an IDD prefix only a leading "+" marks a number as international. */
    const Boolean international = number[0] == '+';
    const UInt16 trunkInput = trunk ? (UInt16)(trunk - number + 1) : UINT16_MAX;
    int trunkOutput = -1;

    /* 1. Keep the digits; a leading "+" becomes the international prefix. */
    memset(scratch, 0, sizeof(scratch));
    UInt8 out = 0;
    for (UInt16 in = 0; in < inputLength; ++in) {
        char c = number[in];
        if (c == '+' && in == 0) {
            if (out + iddLength > maxDialLength)
                return refuse(number);
            memcpy(scratch + out, phoneIDD, iddLength);
            out = (UInt8)(out + iddLength);
        } else if (c >= '0' && c <= '9') {
            if (out + 1u > maxDialLength)
                return refuse(number);
            if (in == trunkInput)
                trunkOutput = out;
            scratch[out++] = c;
        }
    }
    memcpy(number, scratch, numberSize);

    /* 2. International number? */
    if (strncmp(number, phoneIDD, iddLength) == 0) {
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
                size_t nationalLength = strlen(number);
                if (nddLength + nationalLength > maxDialLength)
                    return refuse(number);
                memset(scratch, 0, sizeof(scratch));
                memcpy(scratch, phoneNDD, nddLength);
                memcpy(scratch + nddLength, number, nationalLength);
                memcpy(number, scratch, numberSize);
            }
        } else if (trunkOutput >= 0 && (size_t)trunkOutput >= iddLength && (iddLength > 0 || international)) {
            /* A foreign number keeps no "(0)". */
            memset(scratch, 0, sizeof(scratch));
            memcpy(scratch, number, (size_t)trunkOutput);
            strcpy(scratch + trunkOutput, number + trunkOutput + 1);
            memcpy(number, scratch, numberSize);
        }
    }

    /* 5. The user's prefix goes in front of every number. */
    if (numberPrefix[0] != '\0') {
        size_t length = strlen(number);
        if (prefixLength + length > maxDialLength)
            return refuse(number);
        memset(scratch, 0, sizeof(scratch));
        memcpy(scratch, numberPrefix, prefixLength);
        memcpy(scratch + prefixLength, number, length);
        memset(number, 0, numberSize);
        memcpy(number, scratch, numberSize);
    }
    return 0;
}

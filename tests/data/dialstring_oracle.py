#!/usr/bin/python3
"""Compares the plug-in's dial strings with libphonenumber's out-of-country
dialling, over libphonenumber's example numbers of every region, dialled by a
user of every region.

    dialstring_oracle.py DRIVER BUNDLE [--min-share PERCENT] [--examples N]

Each example number of every type is written as people store it: in the
international form ("+44 20 7946 0000"), with its country's trunk prefix in
brackets behind the calling code ("+44 (0)20 7946 0000") where it has one, and
in its national form ("020 7946 0000") for the users of the regions that share
its calling code. libphonenumber's answer is the digits of
format_out_of_country_calling_number for the user's region; cases where it
names no single international prefix (its answer begins with "+") are left
out. DRIVER rewrites each number with the plug-in for the user's region and the
country table of BUNDLE. Prints the share that agrees and the causes of what
differs; exits 1 when the share is below the minimum (99 % by default).
"""

import argparse
import collections
import os
import plistlib
import re
import subprocess
import sys

try:
    import phonenumbers
    from phonenumbers import PhoneMetadata, PhoneNumberFormat, PhoneNumberType
except ImportError:
    print("dialstring_oracle: python3-phonenumbers is not installed", file=sys.stderr)
    sys.exit(77)

TYPES = [getattr(PhoneNumberType, name) for name in
         ("FIXED_LINE", "MOBILE", "TOLL_FREE", "PREMIUM_RATE", "SHARED_COST", "VOIP",
          "PERSONAL_NUMBER", "PAGER", "UAN", "VOICEMAIL")]


def digits(text):
    return re.sub(r"[^0-9]", "", text)


def examples():
    """Every distinct example number of every region and type."""
    found = {}
    for region in sorted(phonenumbers.SUPPORTED_REGIONS):
        for kind in TYPES:
            number = phonenumbers.example_number_for_type(region, kind)
            if number is not None:
                found.setdefault((region, number.country_code, number.national_number), number)
    return [(key[0], number) for key, number in found.items()]


def forms(number, ndd):
    """(form, text) of one number as people store it; ndd is the trunk prefix
    of its region's entry in the country table."""
    international = phonenumbers.format_number(number, PhoneNumberFormat.INTERNATIONAL)
    out = [("international", international)]
    code = "+%d " % number.country_code
    if ndd and international.startswith(code):
        out.append(("bracketed trunk prefix", code + "(" + ndd + ")" + international[len(code):]))
    return out


def cause(form, user, number, ndd, ours, expected):
    """A short description of why a case differs."""
    if ours == "!":
        return "refused as too long"
    own = PhoneMetadata.metadata_for_region(user).country_code == number.country_code
    user_ndd = (PhoneMetadata.metadata_for_region(user).national_prefix or "").replace("~", "")
    where = f"{form}, the user's own calling code" if own else f"{form}, a foreign number"
    if own:
        national = digits(phonenumbers.format_number(number, PhoneNumberFormat.NATIONAL))
        if expected == national and ours == user_ndd + national:
            return f"{where}: libphonenumber dials its national form, which has no trunk prefix"
        if user_ndd and expected == user_ndd + ours:
            return f"{where}: the trunk prefix missing in front"
        if expected == national:
            return f"{where}: libphonenumber dials its national form as written"
    elif ndd and len(ours) == len(expected) + len(ndd) and ndd in ours and ours.replace(ndd, "", 1) == expected:
        return f"{where}: its trunk prefix kept behind the calling code"
    return f"{where}: other"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("driver")
    parser.add_argument("bundle")
    parser.add_argument("--min-share", type=float, default=99.0)
    parser.add_argument("--examples", type=int, default=3, help="examples shown for each cause")
    args = parser.parse_args()

    with open(os.path.join(args.bundle, "Contents", "Info.plist"), "rb") as f:
        table = plistlib.load(f)["CountryISOCodes"]
    trunk = {entry["countryISO"].upper(): entry["phoneNDD"] for entry in table.values()}
    numbers = examples()
    users = sorted(phonenumbers.SUPPORTED_REGIONS)
    by_code = collections.defaultdict(list)
    for user in users:
        by_code[PhoneMetadata.metadata_for_region(user).country_code].append(user)

    cases = []  # (user, text, expected, form, region, number)
    skipped = 0
    for region, number in numbers:
        written = forms(number, trunk.get(region, ""))
        national = phonenumbers.format_number(number, PhoneNumberFormat.NATIONAL)
        for user in users:
            lib = phonenumbers.format_out_of_country_calling_number(number, user)
            if lib.startswith("+"):
                skipped += 1
                continue
            expected = digits(lib)
            mine = list(written)
            if user in by_code[number.country_code]:
                mine.append(("national", national))
            for form, text in mine:
                if len(text) <= 62:
                    cases.append((user, text, expected, form, region, number))

    cases.sort(key=lambda c: c[0])
    feed = "".join(f"{c[0]}\t{c[1]}\n" for c in cases)
    run = subprocess.run([args.driver, args.bundle], input=feed, capture_output=True, text=True)
    if run.returncode != 0:
        print(f"dialstring_oracle: the driver failed ({run.returncode}): {run.stderr}", file=sys.stderr)
        return 2
    results = run.stdout.split("\n")[:-1]
    if len(results) != len(cases):
        print(f"dialstring_oracle: {len(results)} answers for {len(cases)} cases", file=sys.stderr)
        return 2

    causes = collections.Counter()
    shown = collections.defaultdict(list)
    agree = 0
    for (user, text, expected, form, region, number), ours in zip(cases, results):
        if ours == expected:
            agree += 1
            continue
        why = cause(form, user, number, trunk.get(region, ""), ours, expected)
        causes[why] += 1
        if len(shown[why]) < args.examples:
            shown[why].append(f"{user} user, {region} number \"{text}\": ours {ours}, libphonenumber {expected}")

    share = 100.0 * agree / len(cases)
    print(f"dial strings: {agree} of {len(cases)} cases agree with libphonenumber ({share:.2f} %); "
          f"{len(numbers)} example numbers, {len(users)} users' regions; "
          f"{skipped} pairs left out where libphonenumber names no single international prefix")
    for why, count in causes.most_common():
        print(f"  {count:6d}  {why}")
        for example in shown[why]:
            print(f"            {example}")
    if share < args.min_share:
        print(f"dialstring_oracle: {share:.2f} % is below {args.min_share} %", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

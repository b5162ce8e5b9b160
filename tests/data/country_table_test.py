#!/usr/bin/python3
"""Checks the committed country table entry by entry, and that the generator's
--check mode notices a table that has drifted from the library's metadata.

    country_table_test.py PLIST GENERATOR
"""

import os
import plistlib
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

FIELDS = ("countryISO", "phoneCode", "phoneIDD", "phoneNDD")
OPTIONAL = {"nationalNumberLength": str, "noNumberBeginsWithNDD": bool}
DIGITS = re.compile(r"[0-9]*")


def problems(root):
    """Every fault of the CountryISOCodes table in a parsed Info.plist."""
    table = root.get("CountryISOCodes")
    if not isinstance(table, dict):
        return ["CountryISOCodes is missing or not a dictionary"]
    found = []
    seen = {}
    for key, entry in table.items():
        if not isinstance(entry, dict):
            found.append(f"{key}: entry is not a dictionary")
            continue
        for field in FIELDS:
            value = entry.get(field)
            if not isinstance(value, str):
                found.append(f"{key}: {field} missing")
                continue
            if not value.isascii():
                found.append(f"{key}: {field} not ASCII")
            if len(value) > 6:
                found.append(f"{key}: {field} longer than 6")
            if field != "countryISO" and not DIGITS.fullmatch(value):
                found.append(f"{key}: {field} not digits")
        for field, kind in OPTIONAL.items():
            if field in entry and not isinstance(entry[field], kind):
                found.append(f"{key}: {field} is not a {kind.__name__}")
        length = entry.get("nationalNumberLength")
        if isinstance(length, str) and not re.fullmatch(r"[1-9][0-9]?", length):
            found.append(f"{key}: nationalNumberLength not a number of 1 to 99")
        if entry.get("noNumberBeginsWithNDD") and not entry.get("phoneNDD"):
            found.append(f"{key}: noNumberBeginsWithNDD without a trunk prefix")
        unknown = set(entry) - set(FIELDS) - set(OPTIONAL)
        if unknown:
            found.append(f"{key}: unknown keys {sorted(unknown)}")
        code = entry.get("countryISO")
        if isinstance(code, str):
            if not code:
                found.append(f"{key}: countryISO empty")
            if not entry.get("phoneCode"):
                found.append(f"{key}: phoneCode empty")
            if code != key:
                found.append(f"{key}: key differs from countryISO {code}")
            if code.upper() in seen:
                found.append(f"{key}: countryISO {code} repeats {seen[code.upper()]}")
            seen.setdefault(code.upper(), key)
    return found


def entry(code, phone="49", idd="00", ndd="0"):
    return {"countryISO": code, "phoneCode": phone, "phoneIDD": idd, "phoneNDD": ndd}


class CommittedTable(unittest.TestCase):
    def test_every_entry_is_valid(self):
        with open(PLIST, "rb") as f:
            root = plistlib.load(f)
        table = root["CountryISOCodes"]
        self.assertGreaterEqual(len(table), 245)
        self.assertEqual(problems(root), [])
        self.assertEqual(list(table), sorted(table), "entries not sorted by code")
        for key in table:
            self.assertRegex(key, r"^[A-Z]{2}$")

    def test_known_countries(self):
        with open(PLIST, "rb") as f:
            table = plistlib.load(f)["CountryISOCodes"]
        bare = {"noNumberBeginsWithNDD": True}
        cases = {
            "DE": {**entry("DE", "49", "00", "0"), **bare},
            # The NANP dials national numbers of 10 digits with its trunk prefix.
            "US": {**entry("US", "1", "011", "1"), "nationalNumberLength": "10", **bare},
            "JM": {**entry("JM", "1", "011", "1"), "nationalNumberLength": "10", **bare},
            "GB": {**entry("GB", "44", "00", "0"), **bare},
            "RU": entry("RU", "7", "810", "8"),    # "8~10" without the tone mark; 800 numbers begin with 8
            "AU": {**entry("AU", "61", "0011", "0"), **bare},  # preferred prefix of a pattern
            "HU": {**entry("HU", "36", "00", "06"), **bare},
            "IT": entry("IT", "39", "00", ""),     # no trunk prefix
            "MX": entry("MX", "52", "00", ""),     # override: "01" no longer dialled
            "BR": {**entry("BR", "55", "0021", "0"), **bare},  # chosen by hand
            "TZ": {**entry("TZ", "255", "000", "0"), **bare},  # chosen by hand
        }
        for code, expected in cases.items():
            with self.subTest(code=code):
                self.assertEqual(table[code], expected)


class Checker(unittest.TestCase):
    """The entry check itself finds each kind of fault."""

    def test_faults_are_reported(self):
        cases = [
            ({"DE": {"phoneCode": "49", "phoneIDD": "00", "phoneNDD": "0"}}, "DE: countryISO missing"),
            ({"DE": {**entry("DE"), "phoneNDD": None}}, "DE: phoneNDD missing"),
            ({"DE": entry("DE", idd="0000000")}, "DE: phoneIDD longer than 6"),
            ({"DE": entry("DE", phone="4\u0669")}, "DE: phoneCode not ASCII"),
            ({"DE": entry("DE", ndd="0~")}, "DE: phoneNDD not digits"),
            ({"DE": entry("DE", idd="+")}, "DE: phoneIDD not digits"),
            ({"DE": entry("DE", phone="")}, "DE: phoneCode empty"),
            ({"DE": entry("DE"), "de": entry("de")}, "de: countryISO de repeats DE"),
            ({"XX": entry("DE")}, "XX: key differs from countryISO DE"),
            ({"DE": "49"}, "DE: entry is not a dictionary"),
            ({"US": {**entry("US"), "nationalNumberLength": 10}}, "US: nationalNumberLength is not a str"),
            ({"US": {**entry("US"), "nationalNumberLength": "1x"}},
             "US: nationalNumberLength not a number of 1 to 99"),
            ({"IT": {**entry("IT", ndd=""), "noNumberBeginsWithNDD": True}},
             "IT: noNumberBeginsWithNDD without a trunk prefix"),
            ({"DE": {**entry("DE"), "noNumberBeginsWithNDD": "yes"}}, "DE: noNumberBeginsWithNDD is not a bool"),
            ({"DE": {**entry("DE"), "phoneNDDs": "0"}}, "DE: unknown keys ['phoneNDDs']"),
        ]
        for table, expected in cases:
            with self.subTest(expected=expected):
                self.assertIn(expected, problems({"CountryISOCodes": table}))
        self.assertEqual(problems({}), ["CountryISOCodes is missing or not a dictionary"])
        self.assertEqual(problems({"CountryISOCodes": {"DE": entry("DE"), "IT": entry("IT", "39", "00", "")}}), [])


class Regeneration(unittest.TestCase):
    """--check passes on a faithful copy and fails on one changed value."""

    def run_check(self, text):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "Info.plist.in")
            with open(path, "w", encoding="utf-8", newline="") as f:
                f.write(text)
            result = subprocess.run([GENERATOR, "--check", "--plist", path],
                                    capture_output=True, text=True)
            with open(path, encoding="utf-8", newline="") as f:
                after = f.read()
        if result.returncode == 77:
            self.skipTest("python3-phonenumbers is not installed")
        self.assertEqual(after, text, "--check must not write")
        return result

    def test_check_notices_drift(self):
        with open(PLIST, encoding="utf-8", newline="") as f:
            text = f.read()
        self.assertEqual(self.run_check(text).returncode, 0)

        german = "<string>DE</string>\n\t\t\t<key>phoneCode</key>\n\t\t\t<string>49</string>"
        self.assertIn(german, text)
        changed = self.run_check(text.replace(german, german.replace(">49<", ">48<")))
        self.assertEqual(changed.returncode, 1, changed.stdout + changed.stderr)
        self.assertIn("country table differs", changed.stdout)

        dropped = self.run_check(re.sub(r"\t\t<key>ZW</key>\n.*?</dict>\n", "", text, flags=re.S))
        self.assertEqual(dropped.returncode, 1, dropped.stdout + dropped.stderr)


if __name__ == "__main__":
    PLIST, GENERATOR = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)

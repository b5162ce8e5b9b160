#!/usr/bin/env bash
# Installs the build into a temporary DESTDIR, checks the layout, and dials on
# the simulated phone with the installed program and its installed bundle.
#   install_test.sh BUILD_DIR PREFIX BINDIR LIBDIR MANDIR DATADIR UDEVDIR PAUSES_LIB
# The directories are relative to PREFIX unless absolute, as in the build.
set -uo pipefail
build=$1 prefix=$2 bindir=$3 libdir=$4 mandir=$5 datadir=$6 udevdir=$7 pauses=$8
here=$(cd "$(dirname "$0")" && pwd)

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
at() { case "$1" in /*) echo "$root/stage$1" ;; *) echo "$root/stage$prefix/$1" ;; esac; }

if ! DESTDIR="$root/stage" cmake --install "$build" >"$root/install.log" 2>&1; then
    cat "$root/install.log"
    echo "FAIL: cmake --install"; exit 1
fi

failed=0
fail() { echo "FAIL: $*"; failed=1; }
program=$(at "$bindir")/quilldial
bundle=$(at "$libdir")/Quilldial.bundle
rules=$(at "$udevdir")/70-quilldial.rules

[ -x "$program" ] || fail "no program at $program"
for f in Contents/Info.plist Contents/Linux/Quilldial Contents/Resources/en.lproj/Localizable.strings \
         Contents/Resources/ja.lproj/Localizable.strings; do
    [ -f "$bundle/$f" ] || fail "no $f in the installed bundle"
done
cmp -s "$bundle/Contents/Info.plist" "$build/Quilldial.bundle/Contents/Info.plist" \
    || fail "the installed Info.plist differs from the build's"
for lib in libqdfoundation.so.0 libqdiousb.so.0 quilldial-addressbook.so; do
    [ -e "$(at "$libdir")/$lib" ] || fail "no $lib next to the bundle"
done
man=$(at "$mandir")/man1/quilldial.1
[ -f "$man" ] || fail "no man page"
# The man page names the installed bundle where this install put it.
case "$libdir" in /*) installed_bundle=$libdir/Quilldial.bundle ;; *) installed_bundle=$prefix/$libdir/Quilldial.bundle ;; esac
groff -man -Tascii -P-cbou "$man" 2>/dev/null | grep -qF "$installed_bundle" \
    || fail "the man page does not name the installed bundle $installed_bundle"
entry=$(at "$datadir")/applications/quilldial.desktop
[ -f "$entry" ] || fail "no desktop entry"
grep -qx 'Exec=quilldial --notify -- %u' "$entry" || fail "the desktop entry does not run quilldial --notify -- %u"
icon=$(sed -n 's/^Icon=//p' "$entry")
[ -f "$(at "$datadir")/icons/hicolor/scalable/apps/$icon.svg" ] || fail "no icon \"$icon\" in the hicolor theme"
[ -f "$rules" ] || fail "no udev rule at $rules"
# uaccess tags become ACLs in 73-seat-late.rules: the rule must come first.
[[ "$(basename "$rules")" < "73-" ]] || fail "the udev rule sorts after 73-"
[ "$failed" -eq 0 ] || exit 1

# The installed program finds the installed bundle by itself.
"$here/dial_check.sh" "$program" "$pauses" de_DE.UTF-8 "+49 30 1234" 0301234 || exit 1
# ... and not some other copy: a change to the installed table shows.
/usr/bin/python3 - "$bundle/Contents/Info.plist" <<'PY' || { echo "FAIL: cannot edit the installed Info.plist"; exit 1; }
import plistlib, sys
path = sys.argv[1]
with open(path, "rb") as f:
    info = plistlib.load(f)
info["CountryISOCodes"]["DE"]["phoneNDD"] = "9"
with open(path, "wb") as f:
    plistlib.dump(info, f)
PY
"$here/dial_check.sh" "$program" "$pauses" de_DE.UTF-8 "+49 30 1234" 9301234 || exit 1

# No path of the build tree goes into the installed program ...
if readelf -p .rodata -d "$program" 2>/dev/null | grep -qF "$(cd "$build" && pwd)"; then
    fail "the installed program names the build directory"
fi
# ... so without its installed bundle it does not load the build's.
mv "$bundle" "$bundle.away"
mkdir -p "$root/home"
env -u XDG_DATA_HOME HOME="$root/home" LANGUAGE=C LC_ALL=de_DE.UTF-8 "$program" --dry-run dial "+49 30 1234" \
    >"$root/out" 2>"$root/err"
status=$?
[ "$status" -eq 8 ] || { cat "$root/err"; fail "without its installed bundle the program exits $status, not 8"; }
[ "$failed" -eq 0 ] || exit 1
echo "installed program dials with the installed bundle, and with no other"

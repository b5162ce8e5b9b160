#!/usr/bin/env bash
# Dials NUMBER with PROGRAM on the simulated phone in LOCALE and checks that the
# phone got the dial command for EXPECTED, and that --dry-run shows the same.
#   dial_check.sh PROGRAM PAUSES_LIB LOCALE NUMBER EXPECTED
# The program must not find a per-user bundle: HOME is an empty directory.
set -uo pipefail
program=$1 pauses=$2 locale=$3 number=$4 expected=$5

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/home"
# The preloaded pause recorder has no sanitizer runtime of its own.
asan="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
run() {
    env -u XDG_DATA_HOME -u LC_TELEPHONE -u DBUS_SESSION_BUS_ADDRESS -u XDG_RUNTIME_DIR LANGUAGE=C HOME="$work/home" LC_ALL="$locale" \
        LD_PRELOAD="$pauses" QDTEST_PAUSES_FILE="$work/pauses" ASAN_OPTIONS="$asan" "$program" "$@"
}
failed=0
fail() { echo "FAIL ($locale, \"$number\"): $*"; failed=1; }

run --simulate --trace dial "$number" >"$work/out" 2>"$work/err"
status=$?
[ "$status" -eq 0 ] || fail "exit status $status"
# The dial command as the phone received it, in the transcript.
grep -qF "control-out 42 12 " "$work/err" || fail "no command reached the phone"
grep -E '^control-out 42 12 ' "$work/err" | grep -qF "\"AT1D$expected\\n\" -> 00000000" \
    || fail "the phone did not get the dial command \"AT1D$expected\\n\""
grep -qxF "quilldial: dialled $expected" "$work/err" || fail "no closing line \"quilldial: dialled $expected\""
[ -s "$work/pauses" ] || fail "no pause was recorded: the pause recorder was not preloaded"

run --dry-run dial "$number" >"$work/dry-out" 2>"$work/dry-err"
status=$?
[ "$status" -eq 0 ] || fail "--dry-run: exit status $status"
grep -qxF "quilldial: dry run: the plug-in would dial $expected; nothing was dialled" "$work/dry-err" \
    || fail "--dry-run does not show $expected"

if [ "$failed" -ne 0 ]; then
    echo "--- standard output"; cat "$work/out"
    echo "--- standard error"; cat "$work/err"
    echo "--- --dry-run standard error"; cat "$work/dry-err"
    exit 1
fi
echo "$locale: \"$number\" dials $expected"

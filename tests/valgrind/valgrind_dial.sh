#!/usr/bin/env bash
# Dials through the host program on the simulated phone under valgrind's
# memcheck, a number as typed and one with blanks around it (which the plug-in
# takes off in place): each must exit 0 having dialled, with no memory error
# and no definite or indirect leak.
#   valgrind_dial.sh PROGRAM PAUSES_LIB
# The pause recorder is preloaded, so the command pauses are not slept.
set -uo pipefail
program=$1 pauses=$2

valgrind=$(command -v valgrind) || { echo "valgrind is not installed"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/home"

args=(--error-exitcode=99
      --leak-check=full --errors-for-leak-kinds=definite,indirect
      --show-leak-kinds=definite,indirect)

failed=0
fail() { echo "FAIL: $*"; bad=1; failed=1; }
for number in "+49 30 1234" $'  +49 30 1234\t'; do
    rm -f "$work/pauses"
    env -u XDG_DATA_HOME -u LC_TELEPHONE -u DBUS_SESSION_BUS_ADDRESS -u XDG_RUNTIME_DIR LANGUAGE=C HOME="$work/home" LC_ALL=de_DE.UTF-8 \
        LD_PRELOAD="$pauses" QDTEST_PAUSES_FILE="$work/pauses" \
        "$valgrind" "${args[@]}" --log-file="$work/memcheck" "$program" --simulate dial "$number" >"$work/out" 2>"$work/err"
    status=$?

    shown=$(printf '%q' "$number")
    bad=0
    [ "$status" -eq 0 ] || fail "$shown: exit status $status (99: memcheck found an error or a leak)"
    grep -qxF "quilldial: dialled 0301234" "$work/err" || fail "$shown: no closing line \"quilldial: dialled 0301234\""
    grep -qE '^==[0-9]+== ERROR SUMMARY: 0 errors' "$work/memcheck" || fail "$shown: memcheck reports errors"
    grep -qE '^==[0-9]+== +(definitely|indirectly) lost: [1-9]' "$work/memcheck" && fail "$shown: memcheck reports a leak"
    [ -s "$work/pauses" ] || fail "$shown: no pause was recorded: the pause recorder was not preloaded"

    if [ "$bad" -ne 0 ]; then
        echo "--- standard output"; cat "$work/out"
        echo "--- standard error"; cat "$work/err"
        echo "--- memcheck"; cat "$work/memcheck"
    else
        grep -E '^==[0-9]+== (ERROR SUMMARY|All heap blocks|   definitely lost|   indirectly lost)' "$work/memcheck"
        echo "dialled 0301234 from $shown under memcheck: no error, no definite or indirect leak"
    fi
done
exit "$failed"

#!/bin/sh
# Runs a test program under umockdev's preload, in a temporary folder of its
# own (removed afterwards, with any testbed a killed run left in it), with a
# time limit: run-emulated.sh PRELOAD SECONDS PROGRAM [ARG]...
# A PRELOAD of "-" preloads nothing (a test that only spawns preloaded programs).
preload=$1
limit=$2
shift 2
parent=${TMPDIR:-/tmp}
dir=$(mktemp -d "$parent/qd-umockdev.XXXXXX") || exit 125
TMPDIR=$dir
export TMPDIR
if [ "$preload" != - ]; then
    LD_PRELOAD=$preload${LD_PRELOAD:+:$LD_PRELOAD}
    export LD_PRELOAD
fi
timeout -k 5 "$limit" "$@"
status=$?
rm -rf "$dir"
exit $status

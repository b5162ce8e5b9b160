#!/usr/bin/env bash
# The program reports the version that debian/changelog gives the package.
#   version_check.sh PROGRAM CHANGELOG
set -uo pipefail
program=$1 changelog=$2
version=$(dpkg-parsechangelog -l "$changelog" -S Version) || { echo "FAIL: cannot read $changelog"; exit 1; }
upstream=${version#*:}
case "$upstream" in *-*) upstream=${upstream%-*} ;; esac
reported=$("$program" --version)
if [ "$reported" != "quilldial $upstream" ]; then
    echo "FAIL: the program reports \"$reported\"; $changelog has version $version"
    exit 1
fi
echo "version $upstream in the program and the package"

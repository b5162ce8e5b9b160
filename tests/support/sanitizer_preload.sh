#!/bin/sh
# Says what to do when a sanitized build runs under a library preloaded before
# the ASan runtime (a caller's LD_PRELOAD): every sanitized program then stops
# at its start with "ASan runtime does not come first". Exits 0 when nothing is
# preloaded, the runtime comes first, or ASan is told not to mind.
#   sanitizer_preload.sh [COMMAND]    (the command the hint names; ctest)
command=${1:-ctest}
[ -n "${LD_PRELOAD:-}" ] || exit 0
first=${LD_PRELOAD%%[: ]*}
case "$first" in *libasan.so* | *libclang_rt.asan*) exit 0 ;; esac
case ":${ASAN_OPTIONS:-}:" in *:verify_asan_link_order=0:*) exit 0 ;; esac
cat <<MSG
LD_PRELOAD is set ($LD_PRELOAD): no sanitized test can start under it.
Run the tests without it:
  env -u LD_PRELOAD $command ...
or, when that library must stay and does not replace malloc, let ASan start
after it:
  ASAN_OPTIONS=verify_asan_link_order=0 $command ...
(The ASan runtime itself preloaded first would be loaded into every other
program the tests run as well, python3 and groff among them, and its leak
check would stop them.)
MSG
exit 1

#!/bin/sh
# Runs a Windows program under Wine: the emulator of the cross build, so the
# way ctest runs each Windows test program.
#
# Wine hands its own error stream down to every process it starts, console
# hosts included. When Wine loses a process that was still starting, the
# console host of the program that started it stays behind, and with it that
# stream: ctest would wait on its pipe after the program ended, until the
# test's time-out. So the program's error stream goes through a file, shown
# once the program has ended. (The stage ends whatever Wine left behind.)
err="$(mktemp "${TMPDIR:-/tmp}/orv-wine-err-XXXXXX")" || exit 1
rc=0
wine "$@" 2>"$err" || rc=$?
cat "$err" >&2
rm -f "$err"
exit "$rc"

#!/bin/sh
# Runs wayland-scanner with its arguments, passing on everything it prints except one lint about
# KDE's window-list protocol as Debian 12 ships it (enum entries whose "since" goes down): the
# generated code is right, and the build's output stays free of warnings that are not ours.
scanner=$1
shift
out=$("$scanner" "$@" 2>&1)
status=$?
printf '%s\n' "$out" | grep -v -e '^$' -e 'warning: since version not increasing' >&2
exit $status

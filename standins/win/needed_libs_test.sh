#!/bin/sh
# needed_libs_test.sh <readelf> <libraries, comma-separated> <programs that need them...> -- <programs
# that must not>: fails when a program of the second list names one of the shared libraries among
# those the loader maps at its start, or one of the first does not name them all (so a listing that
# reads nothing cannot pass).
set -u
readelf=$1
libraries=$(printf '%s' "$2" | tr ',' ' ')
shift 2
status=0
want=yes
for program in "$@"; do
  if [ "$program" = "--" ]; then
    want=no
    continue
  fi
  if ! needed=$("$readelf" -d "$program" 2>&1); then
    echo "$program: $readelf failed: $needed"
    status=1
    continue
  fi
  for library in $libraries; do
    if printf '%s\n' "$needed" | grep -q "(NEEDED).*\[$library\]"; then has=yes; else has=no; fi
    if [ "$has" != "$want" ]; then
      if [ "$want" = yes ]; then
        echo "$program does not load $library, which it needs"
      else
        echo "$program loads $library at its start, which it never uses"
      fi
      status=1
    fi
  done
done
exit $status

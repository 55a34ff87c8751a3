#!/bin/sh
# Appends a line with its first word, then the work order's variables (the VELMORA_ names the
# script runner does not set itself), sorted, to hooks.log in the var folder; exits with its
# second word (0 when there is none).
{
  echo "== $1"
  env | grep '^VELMORA_' | grep -v '^VELMORA_\(SCRIPT_DESCRIPTION\|VARDIR\|BINDIR\|SYSDIR\)=' | sort
} >> "$VELMORA_VARDIR/hooks.log"
exit "${2:-0}"

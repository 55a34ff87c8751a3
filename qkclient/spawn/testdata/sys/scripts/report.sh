#!/bin/sh
# Prints its words, one a line in brackets, and the variables the runner sets; a line on stderr.
for word in "$@"; do printf '[%s]\n' "$word"; done
printf 'description=%s\n' "$VELMORA_SCRIPT_DESCRIPTION"
printf 'sysdir=%s\n' "$VELMORA_SYSDIR"
printf 'bindir=%s\n' "$VELMORA_BINDIR"
printf 'vardir=%s\n' "$VELMORA_VARDIR"
printf 'hook=%s\n' "$QK_HOOK_VAR"
printf 'clause=%s\n' "$VELMORA_USER_CLAUSE"
echo "to stderr" >&2

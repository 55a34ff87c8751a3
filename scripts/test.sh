#!/usr/bin/env bash
# Builds every library, program and test with warnings as errors and runs every test under
# AddressSanitizer and UndefinedBehaviorSanitizer (scripts/sanitize.sh address,undefined): a unity
# build with clang at -O0 with line tables only, so a fault anywhere stops with its stack trace.
# The benchmarks and g++'s optimised build with its own warnings come with scripts/demo.sh's
# release tree.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
exec "$here/scripts/sanitize.sh" address,undefined "$@"

#!/usr/bin/env bash
# scripts/build.sh <build dir> [cmake options...] [-- targets...]: configures the build folder (again
# when it exists, so options given to it take effect) and builds it with Ninja: everything, or the
# targets after "--".
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dir=$1
shift
options=()
while (($#)) && [[ $1 != "--" ]]; do
  options+=("$1")
  shift
done
(($#)) && shift
generator=()
[[ -f "$dir/build.ninja" ]] || generator=(-G Ninja)
cmake -S "$here" -B "$dir" "${generator[@]}" "${options[@]}"
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build "$dir" "${targets[@]}"

#!/usr/bin/env bash
# The main job: a full backup of the simulated database SQLDEMO/Sales through three virtual devices
# into three engine streams, its restore under the name Sales_copy, and the simulator's verdict
# that the restored files are identical to the original's. Everything lives in a scratch folder
# that is removed after a success ("--keep" leaves it in place) and kept after a failure, with the
# driver's log. Exits 0 only when every step succeeded.
# The release tree (-O2 without debug information, a unity build) also holds the benchmarks:
# build/release/bench/bench_*. CI builds it with these options and warnings as errors.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
keep=0
driver_args=()
for arg in "$@"; do
  case "$arg" in
    --keep) keep=1 ;;
    --memman=*) driver_args+=("$arg") ;;
    *) echo "demo: unknown argument '$arg' (--keep, --memman=MODE)" >&2; exit 2 ;;
  esac
done
"$here/scripts/setup.sh"
"$here/scripts/build.sh" "$here/build/release" -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" \
  -DQK_TESTS=OFF -DCMAKE_UNITY_BUILD=ON
build="$here/build/release"

root=$(mktemp -d "${TMPDIR:-/tmp}/qksql-demo.XXXXXX")
done=0
finish() {
  if [ "$done" = 1 ] && [ "$keep" = 0 ]; then rm -rf "$root"; else echo "demo: scratch folder kept at $root"; fi
}
trap finish EXIT
fail() { echo "demo: $*" >&2; exit 1; }

# The scratch install: the SMO helper builds the plug-in loads; the store folder keeps the streams.
mkdir -p "$root/install/bin" "$root/store"
cp "$build"/standins/smo/libqksqlsmo*.so "$root/install/bin/" || fail "the build has no SMO helper builds"
export QKSQL_SIM_ROOT="$root/estate"
sim="$build/standins/smo/qksql-sim"

"$sim" init --sample >/dev/null || fail "the simulated estate could not be created"
"$sim" snapshot --db SQLDEMO/Sales --out "$root/snapshot" >/dev/null || fail "SQLDEMO/Sales could not be copied aside"
echo "estate: SQLDEMO with the sample databases, under $root"

# The driver's debug log goes to a file; its error lines are shown when it fails.
log="$root/qksql_roundtrip.log"
if ! "$build/demo/qksql_roundtrip" --bindir="$root/install/bin" --store="$root/store" --server=SQLDEMO \
  --database=Sales --newname=Sales_copy --streams=3 ${driver_args[@]+"${driver_args[@]}"} 2>"$log"; then
  grep -E 'qksql_roundtrip: |Error <|Warning <' "$log" >&2 || true
  fail "the backup and restore round trip failed (log: $log)"
fi

verdict=$("$sim" verify --db SQLDEMO/Sales_copy --against "$root/snapshot" --state ONLINE) \
  || fail "SQLDEMO/Sales_copy differs from SQLDEMO/Sales: $verdict"
echo "verify: $verdict: the files of Sales_copy are identical to those of Sales"
done=1

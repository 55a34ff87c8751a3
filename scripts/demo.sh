#!/usr/bin/env bash
# The main job: a full backup of the simulated database SQLDEMO/Sales through three virtual devices
# into three runs of the engine qktar (each started over the control channel, keeping its stream
# in a local store), its restore under the name Sales_copy from three more engine runs, and the
# simulator's verdict that the restored files are identical to the original's, then the agent
# stand-in's browse of the instance through the program qksql. Everything lives in
# a scratch folder that is removed after a success ("--keep" leaves it in place) and kept after a
# failure, with the driver's log. Exits 0 only when every step succeeded.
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

# The scratch install: bin/ with the SMO helper builds the plug-in loads and the engine, etc/ with
# the control channel's keys, var/ for the engines' logs and flag files; the store keeps the
# streams for the account ACME/sql, whose password is in a private file.
umask 077
mkdir -p "$root/install/bin" "$root/install/etc" "$root/install/var"
cp "$build"/standins/smo/libqksqlsmo*.so "$root/install/bin/" || fail "the build has no SMO helper builds"
cp "$build/bin/qktar" "$root/install/bin/" || fail "the build has no engine (bin/qktar)"
random_hex() { od -An -tx1 -N"$1" /dev/urandom | tr -d ' \n'; }
printf 'ctl_body_key=%s\nagent_capsule_key=%s\n' "$(random_hex 16)" "$(random_hex 16)" >"$root/install/etc/qkkeys.conf" \
  || fail "the key file could not be written"
unset QK_KEYFILE  # the engines and the driver read the install's key file
random_hex 12 >"$root/password" && echo >>"$root/password" || fail "the account's password could not be written"
"$build/bin/qkstore" --store="$root/store" init --account=ACME/sql --id=agent1 --password-file="$root/password" \
  >/dev/null || fail "the store could not be created"
export QKSQL_SIM_ROOT="$root/estate"
sim="$build/standins/smo/qksql-sim"

"$sim" init --sample >/dev/null || fail "the simulated estate could not be created"
"$sim" snapshot --db SQLDEMO/Sales --out "$root/snapshot" >/dev/null || fail "SQLDEMO/Sales could not be copied aside"
echo "estate: SQLDEMO with the sample databases; store for ACME/sql and the engine qktar, under $root"

# The driver's debug log goes to a file; its error lines are shown when it fails.
log="$root/qksql_roundtrip.log"
if ! "$build/demo/qksql_roundtrip" --install="$root/install" --store="$root/store" --account=ACME/sql --id=agent1 \
  --password-file="$root/password" --server=SQLDEMO --database=Sales --newname=Sales_copy --streams=3 \
  ${driver_args[@]+"${driver_args[@]}"} 2>"$log"; then
  grep -E 'qksql_roundtrip: |qktar-standin: |Error <|Warning <' "$log" >&2 || true
  fail "the backup and restore round trip failed (log: $log)"
fi

verdict=$("$sim" verify --db SQLDEMO/Sales_copy --against "$root/snapshot" --state ONLINE) \
  || fail "SQLDEMO/Sales_copy differs from SQLDEMO/Sales: $verdict"
store=$("$build/bin/qkstore" --store="$root/store" check 2>&1) || fail "the store is not consistent: $store"
echo "verify: $verdict: the files of Sales_copy are identical to those of Sales; $store"

# The way users drive the plug-in: the agent stand-in starts the program qksql, checks its
# call-home and asks it for the databases of SQLDEMO; the copy is among them. (Backup and restore
# work orders take this road too once the program carries their workflows.)
agent_log="$root/qkagent.out"
mkdir -p "$root/agent"
if ! "$build/bin/qkagent" run --plugin="$build/bin/qksql" --op=browse --path=SQLDEMO --bindir="$root/install/bin" \
  --sysdir="$root/install/etc" --vardir="$root/install/var" --workdir="$root/agent" --journal="$root/agent/journal.xml" \
  --plugin-flag hostname-sql=SQLDEMO --plugin-env QKSQL_SIM_ROOT="$QKSQL_SIM_ROOT" >"$agent_log" 2>&1; then
  cat "$agent_log" >&2
  fail "the agent's browse through qksql failed (qksql's output: $root/agent/qksql.out)"
fi
grep -qE '^Sales_copy( |$)' "$agent_log" || { cat "$agent_log" >&2; fail "the agent's browse of SQLDEMO does not list Sales_copy"; }
count=$(sed -n 's/^browse SQLDEMO: \([0-9]*\) items$/\1/p' "$agent_log")
echo "agent: qkagent ran qksql, which listed the ${count:-?} databases of SQLDEMO, Sales_copy among them"
done=1

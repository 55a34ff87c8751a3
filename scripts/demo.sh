#!/usr/bin/env bash
# The main job, driven the way the client agent drives the plug-in: the agent stand-in qkagent
# starts the program qksql for each work order, sends it over the control channel and reads the
# progress and the final summary; qksql streams every database through the engine stand-in qktar,
# which keeps the streams in a local store. On the simulated instance SQLDEMO it runs a full backup
# of Sales and HumanResources, a workload on Sales with a mark, a log backup of Sales, a restore of
# Sales under the name Sales_copy to a point in time inside that log backup, the validation of the
# backup and a browse of the instance, then has the simulator confirm that Sales_copy is identical
# to Sales as it was at that time and the store that it is consistent. One line per step, then the
# verdict ("demo: all 7 steps held", or the step that failed with the agent's, the plug-in's and
# the engine's last lines); exits 0 only when every step held. Everything lives in a scratch folder
# that is removed after a success ("--keep" leaves it in place) and kept after a failure, with each
# step's output.
# The release tree (-O2 without debug information, a unity build) also holds the benchmarks:
# build/release/bench/bench_*. CI builds it with these options and warnings as errors.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
usage() {
  cat <<'EOF'
usage: scripts/demo.sh [--keep] [--memman=MODE] [--build=TREE]

Builds the release tree (build/release) and runs the main job on it: a full backup, a workload
with a mark, a log backup, a restore to a point in time under a new name, a validation and a
browse, through the agent stand-in qkagent, then verifies the restored database. One line per
step, then the verdict: "demo: all 7 steps held", or the step that failed; exits 0 only when every
step held.

  --keep           keep the scratch folder (each step's output under agent/) after a success too;
                   after a failure it is always kept
  --memman=MODE    run under one of the allocator's modes (STATS, CHECK, PAGE, PROT, FIXED), as
                   MEMMAN=MODE does
  --build=TREE     run on a tree already built instead of building the release tree: a folder
                   scripts/build.sh or scripts/test.sh built, e.g. build/san-address-undefined
EOF
}
keep=0
build=""
for arg in "$@"; do
  case "$arg" in
    --keep) keep=1 ;;
    --memman=*) export MEMMAN=${arg#--memman=} ;;
    --build=*) build=${arg#--build=} ;;
    --help | -h) usage; exit 0 ;;
    *) echo "demo: unknown argument '$arg' (--keep, --memman=MODE, --build=TREE; --help says more)" >&2; exit 2 ;;
  esac
done
# A tree given must hold every program the job runs; it is checked before anything is made.
if [[ -n $build ]]; then
  [[ -d $build ]] || { echo "demo: --build=$build: there is no such folder (--build takes a built tree, e.g. build/release)" >&2; exit 2; }
  missing=()
  for program in bin/qkagent bin/qksql bin/qktar bin/qkstore standins/smo/qksql-sim; do
    [[ -x $build/$program ]] || missing+=("$program")
  done
  compgen -G "$build/standins/smo/libqksqlsmo*.so" >/dev/null || missing+=("standins/smo/libqksqlsmo*.so")
  if ((${#missing[@]})); then
    missing_list=$(printf '%s, ' "${missing[@]}")
    echo "demo: --build=$build is not a built tree: it has no ${missing_list%, } (--build takes a folder scripts/build.sh or scripts/test.sh built, e.g. build/release)" >&2
    exit 2
  fi
fi
if [[ -z $build ]]; then
  "$here/scripts/setup.sh"
  "$here/scripts/build.sh" "$here/build/release" -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" \
    -DQK_TESTS=OFF -DCMAKE_UNITY_BUILD=ON
  build="$here/build/release"
fi

root=$(mktemp -d "${TMPDIR:-/tmp}/qksql-demo.XXXXXX")
done=0
# The step under way: its number and name, for the verdict of a failure.
step=0
step_name="set-up"
verdict=""
# The last line is the verdict.
finish() {
  if [ "$done" = 1 ] && [ "$keep" = 0 ]; then rm -rf "$root"; else echo "demo: scratch folder kept at $root"; fi
  if [ "$done" = 1 ]; then
    echo "demo: all $step steps held"
  else
    echo "demo: ${verdict:-the $step_name failed}" >&2
  fi
}
trap finish EXIT
fail() {
  if ((step == 0)); then verdict="the set-up failed: $*"; else verdict="step $step ($step_name) failed: $*"; fi
  exit 1
}
begin() {
  step=$1
  step_name=$2
}
# A size as a person reads it: "16.4 MiB", "192 KiB", "512 bytes".
size_of() {
  awk -v b="$1" 'BEGIN {
    if (b >= 1048576) printf "%.1f MiB", b / 1048576
    else if (b >= 1024) printf "%.0f KiB", b / 1024
    else printf "%d bytes", b }'
}

# The scratch install: bin/ with the SMO helper builds the plug-in loads and the engine, etc/ with
# the control channel's keys, var/ for the plug-in's and the engines' logs and flag files; the
# store keeps the streams for the account ACME/SQLDEMO (the client SQLDEMO, which the restore stays
# on), whose password is in a private file.
umask 077
mkdir -p "$root/install/bin" "$root/install/etc" "$root/install/var" "$root/agent"
cp "$build"/standins/smo/libqksqlsmo*.so "$root/install/bin/" || fail "the build has no SMO helper builds"
cp "$build/bin/qktar" "$root/install/bin/" || fail "the build has no engine (bin/qktar)"
random_hex() { od -An -tx1 -N"$1" /dev/urandom | tr -d ' \n'; }
printf 'ctl_body_key=%s\nagent_capsule_key=%s\n' "$(random_hex 16)" "$(random_hex 16)" >"$root/install/etc/qkkeys.conf" \
  || fail "the key file could not be written"
unset QK_KEYFILE  # every program reads the install's key file
random_hex 12 >"$root/password" && echo >>"$root/password" || fail "the account's password could not be written"
"$build/bin/qkstore" --store="$root/store" init --account=ACME/SQLDEMO --id=agent1 --password-file="$root/password" \
  >/dev/null || fail "the store could not be created"
export QKSQL_SIM_ROOT="$root/estate" QKTAR_STORE="$root/store"
sim="$build/standins/smo/qksql-sim"
"$sim" init --sample >/dev/null || fail "the simulated estate could not be created"
# The estate's variables: its root, its host and the folders of its drives, which the plug-in's
# drive mapping takes (QKSQL_DRIVE_<letter>).
sim_env=$("$sim" env) || fail "the simulated estate names no drives"
eval "$sim_env"
echo "estate: SQLDEMO with the sample databases; store for ACME/SQLDEMO and the engine qktar, under $root"

# The engine's own last words in a step: the last line it wrote to its standard error (which the
# plug-in's output holds) and the error lines of its logs (<work order>#<n>-3006-SQL.qktar.log in
# the var folder).
engine_lines() {
  local name=$1 wid log logged=""
  wid=$(sed -n 's/^qksql called home as //p' "$root/agent/$name.out" | head -n 1)
  if [[ -n $wid ]]; then
    for log in "$root/install/var/$wid"#*.qktar.log; do
      [[ -f $log ]] && logged+=$(grep -h ' error: ' "$log" | tail -n 1)$'\n'
    done
  fi
  logged=$(grep -v '^$' <<<"$logged" || true)
  if [[ -n $logged ]]; then
    echo "$logged"
  else
    # An engine that ended before it opened its log said why on its standard error only.
    grep -h '^qktar-standin: ' "$root/agent/$name/qksql.err" "$root/agent/$name/qksql.out" 2>/dev/null | tail -n 1
  fi
  return 0
}

# One work order through the agent: the step's name, then qkagent's work-order options. Its output
# goes to agent/<step>.out (qksql's own to agent/<step>/qksql.out and .err); a run that does not
# exit 0 fails the demo with the agent's, the plug-in's and the engine's last lines.
agent() {
  local name=$1
  shift
  local out="$root/agent/$name.out"
  mkdir -p "$root/agent/$name"
  if ! "$build/bin/qkagent" run --plugin="$build/bin/qksql" --bindir="$root/install/bin" --sysdir="$root/install/etc" \
    --vardir="$root/install/var" --workdir="$root/agent/$name" --journal="$root/agent/$name/journal.xml" \
    --account=ACME/SQLDEMO --id=agent1 --password-file="$root/password" --plugin-flag hostname-sql=SQLDEMO \
    "$@" >"$out" 2>&1; then
    cat "$out" >&2
    tail -n 20 "$root/agent/$name/qksql.out" "$root/agent/$name/qksql.err" >&2 || true
    local engine
    engine=$(engine_lines "$name")
    [[ -z $engine ]] || printf '==> the engine (qktar) <==\n%s\n' "$engine" >&2
    # The agent's reason for the failed run, else its own last line.
    local reason
    reason=$(sed -n 's/^reason: //p' "$out" | tail -n 1)
    [[ -n $reason ]] || reason=$(tail -n 1 "$out")
    fail "$reason"
  fi
}
# The label number of the step's final summary.
label_of() { sed -n 's/^final summary .* labelnum=\([0-9]*\) .*/\1/p' "$root/agent/$1.out" | tail -n 1; }
# The step's summed bytes.
bytes_of() { sed -n 's/^final summary .* bytes=\([0-9]*\) .*/\1/p' "$root/agent/$1.out" | tail -n 1; }

begin 1 "full backup"
agent full --op=backup --target=SQLDEMO/Sales --target=SQLDEMO/HumanResources --brtype=full
full=$(label_of full)
[[ -n $full ]] || fail "the full backup's final summary names no backup"
echo "$step full backup: SQLDEMO/Sales and SQLDEMO/HumanResources as backup $full ($(size_of "$(bytes_of full)"))"

# The workload: a marked transaction first, then more work; the point in time lies between two
# batches, where the simulator also takes its copy of Sales.
begin 2 workload
"$sim" workload --db SQLDEMO/Sales --txns 20 --mark demo_mark --description "before the point in time" >/dev/null \
  || fail "the workload on SQLDEMO/Sales failed"
point=$("$sim" snapshot --db SQLDEMO/Sales --out "$root/at_point" | sed -n 's/^time\t//p') \
  || fail "SQLDEMO/Sales could not be copied aside"
[[ -n $point ]] || fail "the simulator gave no time for its copy of SQLDEMO/Sales"
"$sim" workload --db SQLDEMO/Sales --txns 20 >/dev/null || fail "the workload on SQLDEMO/Sales failed"
echo "$step workload: 40 transactions on SQLDEMO/Sales, the first marked demo_mark; point in time $point"

begin 3 "log backup"
agent log --op=backup --target=SQLDEMO/Sales --brtype=incremental
log=$(label_of log)
[[ -n $log ]] || fail "the log backup's final summary names no backup"
echo "$step log backup: SQLDEMO/Sales as backup $log ($(size_of "$(bytes_of log)"))"

# The point in time as the restore's flag takes it: "yyyy-mm-ddThh:mm:ss".
stop_at=${point:0:19}
begin 4 restore
agent restore --op=restore --labelnum="$log" --target=SQLDEMO/Sales --flag newdbname=Sales_copy \
  --flag pitormark=pointintime --flag recoverypoint=atmark --flag "pitormarkstr=${stop_at/ /T}"
echo "$step restore: SQLDEMO/Sales from backup $log as SQLDEMO/Sales_copy, stopped at $stop_at"

begin 5 validation
agent validate --op=validate --labelnum="$log"
echo "$step validation: backup $log is readable"

begin 6 browse
agent browse --op=browse --path=SQLDEMO
grep -qE '^Sales_copy( |$)' "$root/agent/browse.out" || { cat "$root/agent/browse.out" >&2; fail "the browse of SQLDEMO does not list Sales_copy"; }
count=$(sed -n 's/^browse SQLDEMO: \([0-9]*\) items$/\1/p' "$root/agent/browse.out")
echo "$step browse: SQLDEMO lists ${count:-?} databases, Sales_copy among them"

begin 7 verify
same=$("$sim" verify --db SQLDEMO/Sales_copy --against "$root/at_point" --state ONLINE --stop-at "$stop_at") \
  || fail "SQLDEMO/Sales_copy differs from SQLDEMO/Sales at $stop_at: $same"
store=$("$build/bin/qkstore" --store="$root/store" check 2>&1) || fail "the store is not consistent: $store"
echo "$step verify: Sales_copy is identical to Sales as it was at $stop_at; $store"
done=1

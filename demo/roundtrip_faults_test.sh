#!/usr/bin/env bash
# The main command's driver against engines that hang, end to end, as a user or an agent would see
# it: with the engine fault plan QKTAR_FAULTS set, a run whose engine never calls back ends
# non-zero once the engine's start wait is over, naming the engine; SIGTERM during that hang, or
# while an engine ignores the cancel, ends the run within the cancel delay and a margin; no
# process is left behind in any case.
#
#   roundtrip_faults_test.sh DRIVER QKTAR QKSTORE QKSQL_SIM SMO_DIR
set -uo pipefail
driver=$1 qktar=$2 qkstore=$3 sim=$4 smo_dir=$5
root=$(mktemp -d "${TMPDIR:-/tmp}/qksql-faults.XXXXXX")
trap '[ -n "${KEEP:-}" ] || rm -rf "$root"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
now_ms() { date +%s%3N; }

# The install, the store and the estate the main command sets up, once for every case.
umask 077
mkdir -p "$root/install/bin" "$root/install/etc" "$root/install/var"
cp "$smo_dir"/libqksqlsmo*.so "$qktar" "$root/install/bin/" || exit 1
random_hex() { od -An -tx1 -N"$1" /dev/urandom | tr -d ' \n'; }
printf 'ctl_body_key=%s\nagent_capsule_key=%s\n' "$(random_hex 16)" "$(random_hex 16)" >"$root/install/etc/qkkeys.conf"
unset QK_KEYFILE
random_hex 12 >"$root/password" && echo >>"$root/password"
"$qkstore" --store="$root/store" init --account=ACME/sql --id=agent1 --password-file="$root/password" >/dev/null || exit 1
export QKSQL_SIM_ROOT="$root/estate"
"$sim" init --sample >/dev/null || exit 1

# Waits up to 60 seconds for a line of an engine's log; false when none came.
engine_logged() {
  local i
  for ((i = 0; i < 600; i++)); do
    grep -qs -- "$1" "$root"/install/var/*.qktar.log && return 0
    sleep 0.1
  done
  return 1
}

# One run: case name, fault plan, the engine's log line after which SIGTERM goes to the run (empty:
# none), the longest the run may take from the signal (or from its start), and a text its error
# output must hold. Each run has a fresh var folder and fault count.
run() {
  local name=$1 plan=$2 term_after=$3 limit_ms=$4 expect=$5
  rm -rf "$root/install/var" "$root/faults"* && mkdir -p "$root/install/var"
  printf '%s\n' "$plan" >"$root/faults"
  QKTAR_FAULTS="$root/faults" "$driver" --install="$root/install" --store="$root/store" --account=ACME/sql \
    --id=agent1 --password-file="$root/password" --server=SQLDEMO --database=Sales --newname=Sales_copy --streams=3 \
    2>"$root/$name.log" >/dev/null &
  local pid=$! from
  from=$(now_ms)
  if [[ -n $term_after ]]; then
    engine_logged "$term_after" || fail "$name: no engine logged '$term_after'"
    from=$(now_ms)
    kill -TERM "$pid"
  fi
  # A run that does not end is a failure, not a hang of the test: past twice its limit it is ended
  # here, its engines (named by their logs) with it.
  local waited=0
  while kill -0 "$pid" 2>/dev/null && ((waited < 2 * limit_ms + 30000)); do
    sleep 0.1
    waited=$((waited + 100))
  done
  if kill -0 "$pid" 2>/dev/null; then
    fail "$name: the run did not end"
    kill -KILL "$pid"
    sed -n 's/.* qktar\[\([0-9]*\)\].*/\1/p' "$root"/install/var/*.qktar.log | sort -u | xargs -r kill -KILL
  fi
  wait "$pid"
  local rc=$? took=$(($(now_ms) - from))
  ((rc != 0)) || fail "$name: the run exited 0"
  ((took <= limit_ms)) || fail "$name: the run took $took ms, more than $limit_ms"
  grep -q -- "$expect" "$root/$name.log" || fail "$name: the output names no '$expect'"
  # Nothing of the run is left: the engines' command lines name the install folder.
  sleep 0.2
  if ps -eo stat=,args= | grep -v '^Z' | grep -F -- "$root/install" | grep -v grep; then
    fail "$name: processes were left behind"
  fi
  ((failures == 0)) || { echo "--- $name output:" >&2; grep -E 'qksql_roundtrip: |Error <' "$root/$name.log" >&2; }
}

# The engine never calls back: the start wait (30 s, shortened ten times by QK_TIME_SCALE) ends it,
# naming it.
QK_TIME_SCALE=10 run hang "A hang-before-callback" "" 30000 "did not call back within 3 seconds"
# SIGTERM during the hang: the engine is told and ended the cancel delay (1 s) later. The limits
# leave a busy machine a margin.
run hang_term "A hang-before-callback" "hanging before the call-back" 15000 "the run was cancelled"
# SIGTERM while one engine ignores the cancel and another holds the stream back: the first is
# ended the cancel delay later all the same.
run ignore_term "$(printf 'A nth=1 ignore-cancel\nA nth=2 slow:20000')" "fault slow" 15000 "the run was cancelled"
grep -qs "fault ignore-cancel" "$root"/install/var/*.qktar.log || fail "ignore_term: no engine ignored the cancel"

((failures == 0)) && echo "all cases passed"
exit $((failures > 0))

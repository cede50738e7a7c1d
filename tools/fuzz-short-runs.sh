#!/usr/bin/env bash
# A short run of every fuzz target built in BUILD_DIR/bin (make fuzz), side
# by side: a fixed number of inputs from a fixed seed, starting from the
# target's committed seeds when it has some. Fails when a target does not
# start, finds a crash, a sanitizer report, a leak or an input that hangs,
# or ends without reaching code its start-up had not (its coverage did not
# grow: a harness that no longer gets past its checks).
#
#   bash tools/fuzz-short-runs.sh BUILD_DIR
#
# What a run finds goes to a scratch folder, never into the committed seeds;
# a failing input is kept as BUILD_DIR/findings/TARGET-crash-… (run the
# target on that file to see it again), each run's output as
# BUILD_DIR/runs/TARGET.log.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: fuzz-short-runs.sh BUILD_DIR}
build=$(cd "$build" && pwd)
seeds=$PWD/apps/client/native/fuzz/corpus

# Inputs and options of each target's run: about 20 seconds of one core each.
declare -A RUN=(
  [fuzz_parse_og]="-runs=50000"
  [fuzz_command]="-runs=1500"
  [fuzz_apply]="-runs=300 -len_control=0 -max_len=512"
)
DEFAULT_RUN="-runs=1000"

targets=()
for bin in "$build"/bin/fuzz_*; do [ -x "$bin" ] && targets+=("$(basename "$bin")"); done
if ((${#targets[@]} == 0)); then
  echo "[fuzz] no fuzz targets in $build/bin" >&2
  exit 1
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-fuzz-runs.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
rm -rf "$build/runs" "$build/findings"
mkdir -p "$build/runs" "$build/findings"

# Stack traces with names and lines: llvm-symbolizer is not installed with
# clang, addr2line is.
symbolizer=$(command -v llvm-symbolizer-16 || command -v addr2line || true)
sanitizer_options="print_stacktrace=1${symbolizer:+:external_symbolizer_path=$symbolizer}"
export ASAN_OPTIONS="$sanitizer_options" UBSAN_OPTIONS="$sanitizer_options"

# One target's run; what it comes to goes to its report, printed once all
# have ended so that the reports do not mix.
run() {
  local target=$1 stem=${1#fuzz_}
  local found="$scratch/$target" log="$build/runs/$target.log"
  mkdir -p "$found"
  local corpus=()
  [ -d "$seeds/$stem" ] && corpus=("$seeds/$stem")
  # shellcheck disable=SC2086
  (cd "$scratch" && timeout 600 "$build/bin/$target" ${RUN[$target]:-$DEFAULT_RUN} -seed=1 -timeout=60 \
     -artifact_prefix="$build/findings/$target-" "$found" "${corpus[@]}") > "$log" 2>&1
  local rc=$?
  local start end
  start=$(sed -n 's/^#[0-9]*[[:space:]]*INITED cov: \([0-9]*\).*/\1/p' "$log" | head -1)
  end=$(sed -n 's/^#[0-9]*[[:space:]]*DONE *cov: \([0-9]*\).*/\1/p' "$log" | tail -1)
  if ((rc != 0)); then
    # From the first report of the fault on (the sanitizer's, the
    # harness's, an exception's), else the end of the output.
    local at
    at=$(grep -n -m1 -E 'ERROR: |runtime error:|^\[fuzz\]|terminating|deadly signal|ALARM' "$log" | cut -d: -f1)
    { echo "[fuzz] $target FAILED (exit $rc), its output in $log:"
      if [ -n "$at" ]; then tail -n +"$at" "$log" | grep -v '^\[db\]' | head -60
      else grep -v '^\[db\]' "$log" | tail -40; fi; } > "$scratch/$target.report"
    return 1
  fi
  if [ -z "$start" ] || [ -z "$end" ] || ((end <= start)); then
    echo "[fuzz] $target FAILED: its coverage did not grow (${start:-?} at the start, ${end:-?} at the end): $log" \
      > "$scratch/$target.report"
    return 1
  fi
  echo "[fuzz] $target: ${RUN[$target]:-$DEFAULT_RUN}, coverage $start at the start, $end at the end" \
    > "$scratch/$target.report"
}

pids=()
for t in "${targets[@]}"; do
  run "$t" &
  pids+=($!)
done
failed=0
for p in "${pids[@]}"; do wait "$p" || failed=1; done
for t in "${targets[@]}"; do cat "$scratch/$t.report"; done
exit $failed

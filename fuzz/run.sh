#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 14 (ASan + UBSan) into build-fuzz/ and runs each for
# SECONDS (default 60), several at once. Fails when any target crashes, leaks, times out or runs
# out of memory; the input that did it is kept in build-fuzz/artifacts/.
#
#   fuzz/run.sh [SECONDS [TARGET...]]     SECONDS 0 only replays the corpora (no new inputs)
#
# Each target starts from its committed corpus (fuzz/corpus/TARGET/: seeds and minimised inputs
# of earlier runs, never written here) and the inputs that runs on this machine found
# (build-fuzz/corpus/TARGET/). QV_FUZZ_JOBS caps how many run at once.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"
seconds=${1:-60}
shift || true
if ! [[ "$seconds" =~ ^[0-9]+$ ]]; then
  echo "fuzz/run.sh: SECONDS must be a whole number, not '$seconds'" >&2
  exit 2
fi

build=build-fuzz
all_targets=()
for source in fuzz/*_fuzz.cpp; do
  all_targets+=("$(basename "$source" .cpp)")
done
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then targets=("${all_targets[@]}"); fi
for target in "${targets[@]}"; do
  if [ ! -f "fuzz/$target.cpp" ]; then
    echo "fuzz/run.sh: no target '$target' (targets: ${all_targets[*]})" >&2
    exit 2
  fi
  if [ ! -d "fuzz/corpus/$target" ]; then
    echo "fuzz/run.sh: $target has no seed corpus fuzz/corpus/$target/" >&2
    exit 2
  fi
done

if ! command -v clang++-14 >/dev/null; then
  echo "fuzz/run.sh: clang++-14 is missing (./qv setup installs it)" >&2
  exit 1
fi
echo "fuzz: building ${targets[*]} in $build/"
CXX=clang++-14 cmake -S fuzz -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target "${targets[@]}"

# Per-target limits: the longest input worth trying and how long one input may take.
max_len() {
  case "$1" in
    codec_fuzz) echo 1077 ;;           # a shift byte and one image (and a little more)
    server_stream_fuzz) echo 4608 ;;   # with repeats (16 at most), enough to fill the queue to its mark
    *) echo 8192 ;;
  esac
}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/qv-fuzz-run.XXXXXX")
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  rm -rf "$scratch"
  scratch=$(mktemp -d /dev/shm/qv-fuzz-run.XXXXXX)
fi
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$build/logs" "$build/artifacts"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
export QV_FUZZ_TMPDIR="$scratch"

run_target() {
  local target=$1 corpus="$build/corpus/$1" log="$build/logs/$1.log"
  mkdir -p "$corpus"
  local args=(
    "-max_len=$(max_len "$target")"
    -timeout=30
    -rss_limit_mb=2560
    -print_final_stats=1
    "-artifact_prefix=$build/artifacts/$target-"
  )
  if [ -f "fuzz/dict/$target.dict" ]; then args+=("-dict=fuzz/dict/$target.dict"); fi
  if [ "$seconds" -eq 0 ]; then
    args+=(-runs=0)
  else
    args+=("-max_total_time=$seconds")
  fi
  # A run that outlives its time by far is hung: the guard ends it and it counts as failed.
  timeout --kill-after=30 $((seconds + 300)) \
    "$build/$target" "${args[@]}" "$corpus" "fuzz/corpus/$target" >"$log" 2>&1 </dev/null
}

jobs=${QV_FUZZ_JOBS:-$(nproc)}
echo "fuzz: running ${#targets[@]} targets for ${seconds}s each, up to $jobs at once"
declare -A pids=()
running=0
for target in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_target "$target" &
  pids[$target]=$!
  running=$((running + 1))
done

failed=()
summary="$build/fuzz-summary.txt"
{
  echo "fuzz run of $(date -u '+%Y-%m-%d %H:%M UTC'), ${seconds}s per target, commit $(git rev-parse --short HEAD 2>/dev/null || echo unknown)"
  printf '%-20s %14s %10s %8s %8s  %s\n' target executions exec/s corpus cov result
} >"$summary"
for target in "${targets[@]}"; do
  status=0
  wait "${pids[$target]}" || status=$?
  log="$build/logs/$target.log"
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  cov=$({ grep -oE 'cov: [0-9]+' "$log" || true; } | tail -1 | cut -d' ' -f2)
  files=$(find "$build/corpus/$target" -type f | wc -l)
  result=ok
  if [ "$status" -ne 0 ]; then
    result="FAILED (exit $status)"
    failed+=("$target")
  fi
  printf '%-20s %14s %10s %8s %8s  %s\n' "$target" "${execs:-?}" "${speed:-?}" "$files" \
    "${cov:-?}" "$result" >>"$summary"
done
cat "$summary"

if [ ${#failed[@]} -gt 0 ]; then
  for target in "${failed[@]}"; do
    echo
    echo "=== $target failed; the end of $build/logs/$target.log:"
    grep -v -E '^#[0-9]+ +(NEW|REDUCE|pulse)' "$build/logs/$target.log" | tail -40
    artifact=$(ls -t "$build/artifacts/$target-"* 2>/dev/null | head -1 || true)
    if [ -n "$artifact" ]; then
      echo "=== reproduce: $build/$target $artifact"
    fi
  done
  echo
  echo "fuzz: FAILED: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: every target ran clean"

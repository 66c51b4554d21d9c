#!/usr/bin/env bash
# Long fuzz runs of the parser targets under AddressSanitizer and
# UndefinedBehaviorSanitizer, one target at a time (the corpus replay in the
# test suite is the short form).
#
#   fuzz/run.sh [seconds-per-target] [target...]
#
# Default: 600 seconds for each of the parser targets archive_fuzz,
# feed_fuzz, manifest_fuzz, minisign_fuzz, patch_fuzz and strings_fuzz; any target of
# fuzz/CMakeLists.txt may be named instead. Builds with clang into build/fuzz. New
# inputs go to build/fuzz/corpus/<target> (seeded from fuzz/corpus/<target>),
# crashers to build/fuzz/crashes/<target>/; a crasher, once fixed, belongs in
# fuzz/corpus/<target>/ so that the replay test keeps it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-600}
shift || true
if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=(archive_fuzz feed_fuzz manifest_fuzz minisign_fuzz patch_fuzz strings_fuzz)
fi

build=build/fuzz
cmake -S . -B "$build" -DQUP_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j 2 --target "${targets[@]/%/_fuzzer}"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"

summary=()
status=0
for t in "${targets[@]}"; do
  corpus=$build/corpus/$t
  crashes=$build/crashes/$t
  mkdir -p "$corpus" "$crashes"
  log=$build/$t.log
  echo "== $t for ${seconds}s"
  set +e
  "$build/fuzz/${t}_fuzzer" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 \
    -rss_limit_mb=2048 -artifact_prefix="$crashes/" "$corpus" "fuzz/corpus/$t" >"$log" 2>&1
  rc=$?
  set -e
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1)
  found=$(find "$crashes" -type f | wc -l)
  summary+=("$t: ${execs:-?} executions in ${seconds}s, exit $rc, $found crash file(s) in $crashes")
  if [ "$rc" -ne 0 ] || [ "$found" -ne 0 ]; then
    status=1
    tail -40 "$log"
  fi
done
echo "== summary"
printf '%s\n' "${summary[@]}"
exit $status

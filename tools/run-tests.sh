#!/bin/bash
# Sets up a fresh Debian machine, builds the release and the sanitizer
# configurations and runs every test in both.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup-debian.sh
jobs=$(nproc)
# CI's builds take warnings as errors.
export RIX_WERROR=ON
for config in release asan; do
  bash tools/build.sh "$config"
done
ctest --test-dir build --output-on-failure -j "$jobs"
# The fuzz targets (clang, libFuzzer) build while the sanitizer tests run
# (the longest of those keeps one core busy for most of their time), then
# replay their corpus.
mkdir -p build-fuzz
bash fuzz/build.sh > build-fuzz/build.log 2>&1 &
fuzz_build=$!
asan_status=0
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" || asan_status=$?
fuzz_status=0
wait "$fuzz_build" || fuzz_status=$?
cat build-fuzz/build.log
[ "$fuzz_status" -eq 0 ] || { echo "the fuzz targets did not build" >&2; exit "$fuzz_status"; }
bash fuzz/build.sh replay
exit "$asan_status"

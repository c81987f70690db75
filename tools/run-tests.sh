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
# The fuzz targets (clang, libFuzzer) build and replay their corpus.
bash fuzz/build.sh replay
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

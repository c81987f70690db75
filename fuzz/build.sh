#!/bin/bash
# Builds the fuzz targets with clang's libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer (i386) in a CMake tree of their own, build-fuzz/
# (RIX_FUZZ: the components the targets link carry the fuzzer's coverage
# instrumentation; fuzz/CMakeLists.txt names what each target links).
#   fuzz/build.sh            build into build-fuzz/
#   fuzz/build.sh run [s]    build, then fuzz the XML reader for s seconds
#                            (default 60), new inputs into build-fuzz/corpus
#   fuzz/build.sh replay     build, then run the checked-in corpora once
#   fuzz/build.sh secure [s] build, then fuzz the secure job reader
set -euo pipefail
cd "$(dirname "$0")/.."
out=build-fuzz
if [ ! -f "$out/build.ninja" ]; then
  cmake -S . -B "$out" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/i386-linux-gnu.cmake \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DRIX_FUZZ=ON >/dev/null
fi
if [ -n "${RIX_WERROR:-}" ]; then cmake -S . -B "$out" -DRIX_WERROR="$RIX_WERROR" >/dev/null; fi
cmake --build "$out" --target rix_fuzz

case "${1:-}" in
  run)
    seconds=${2:-60}
    mkdir -p "$out/corpus"
    "$out/xml_ticket_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
      -dict=fuzz/xml.dict "$out/corpus" fuzz/corpus/xml
    ;;
  secure)
    seconds=${2:-60}
    mkdir -p "$out/corpus-secure"
    "$out/secure_job_fuzz" -max_total_time="$seconds" -max_len=8192 -timeout=20 \
      "$out/corpus-secure" fuzz/corpus/secure
    ;;
  replay)
    "$out/xml_ticket_fuzz" -runs=0 fuzz/corpus/xml
    "$out/secure_job_fuzz" -runs=0 fuzz/corpus/secure
    ;;
esac

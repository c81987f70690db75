#!/bin/bash
# Builds the fuzz targets with clang's libFuzzer and AddressSanitizer (i386),
# apart from the CMake build: the code under test is compiled with the
# fuzzer's coverage instrumentation.
#   fuzz/build.sh            build into build-fuzz/
#   fuzz/build.sh run [s]    build, then fuzz the XML reader for s seconds
#                            (default 60), new inputs into build-fuzz/corpus
set -euo pipefail
cd "$(dirname "$0")/.."
out=build-fuzz
mkdir -p "$out"
flags=(-m32 -msse2 -mfpmath=sse -std=gnu++20 -g -O1 -I.
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
# The XML reader, the print-ticket consumer and the job-begin step, with the
# common library, the platform layer and the stand-ins they stand on.
sources=(
  fuzz/xml_ticket_fuzz.cpp
  xml/*.cpp printticket/*.cpp core/ticket_options.cpp
  cmn/*.cpp winapi/*.cpp
  host/pal_*.cpp host/host_services.cpp host/module_resources.cpp
)
clang++ "${flags[@]}" "${sources[@]}" -o "$out/xml_ticket_fuzz" -lcrypto -lpthread
echo "built $out/xml_ticket_fuzz"

if [ "${1:-}" = run ]; then
  seconds=${2:-60}
  mkdir -p "$out/corpus"
  "$out/xml_ticket_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
    -dict=fuzz/xml.dict "$out/corpus" fuzz/corpus/xml
fi

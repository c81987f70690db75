#!/bin/bash
# Builds the fuzz targets with clang's libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer (i386), apart from the CMake build: the code
# under test is compiled with the fuzzer's coverage instrumentation.
#   fuzz/build.sh            build into build-fuzz/
#   fuzz/build.sh run [s]    build, then fuzz the XML reader for s seconds
#                            (default 60), new inputs into build-fuzz/corpus
#   fuzz/build.sh replay     build, then run the checked-in corpora once
#   fuzz/build.sh secure [s] build, then fuzz the secure job reader
set -euo pipefail
cd "$(dirname "$0")/.."
out=build-fuzz
mkdir -p "$out/obj"
flags=(-m32 -msse2 -mfpmath=sse -std=gnu++20 -g -O1 -I.
       -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined)
link=(-m32 -fsanitize=fuzzer,address,undefined)
# The XML reader, the print-ticket consumer and the job-begin step, with the
# common library, the platform layer and the stand-ins they stand on.
sources=(
  xml/*.cpp printticket/*.cpp core/ticket_options.cpp
  format/*.cpp cmn/*.cpp winapi/*.cpp
  pal/pal_*.cpp host/host_services.cpp resources/module_resources.cpp
  Libs/SecurePrintLib/*.cpp
)
xml2_cflags=()
xml2_libs=()
if PKG_CONFIG_PATH=/usr/lib/i386-linux-gnu/pkgconfig pkg-config --exists libxml-2.0; then
  xml2_cflags=($(PKG_CONFIG_PATH=/usr/lib/i386-linux-gnu/pkgconfig pkg-config --cflags libxml-2.0))
  xml2_libs=($(PKG_CONFIG_PATH=/usr/lib/i386-linux-gnu/pkgconfig pkg-config --libs libxml-2.0))
fi

export out
export flags_str="${flags[*]} ${xml2_cflags[*]}"

objects=()
all=("${sources[@]}" fuzz/xml_ticket_fuzz.cpp fuzz/secure_job_fuzz.cpp)
if [ ${#xml2_libs[@]} -gt 0 ]; then all+=(fuzz/xml_libxml2_diff_fuzz.cpp tests/xml_libxml2_sax.cpp); fi
printf '%s\n' "${all[@]}" | xargs -P "$(nproc)" -I{} bash -c \
  'src={}; obj="$out/obj/${src//\//_}.o"; if [ ! -f "$obj" ] || [ "$src" -nt "$obj" ] || [ -n "$(find xml printticket resources format pal cmn core host exports winapi tests fuzz Libs -name "*.h" -newer "$obj" -print -quit)" ]; then clang++ $flags_str -c "$src" -o "$obj"; fi'
for s in "${sources[@]}"; do objects+=("$out/obj/${s//\//_}.o"); done

clang++ "${link[@]}" "${objects[@]}" "$out/obj/fuzz_xml_ticket_fuzz.cpp.o" \
  -o "$out/xml_ticket_fuzz" -lcrypto -lpthread
echo "built $out/xml_ticket_fuzz"
# The secure job reader.
clang++ "${link[@]}" "${objects[@]}" "$out/obj/fuzz_secure_job_fuzz.cpp.o" \
  -o "$out/secure_job_fuzz" -lcrypto -lpthread
echo "built $out/secure_job_fuzz"
# The reader against libxml2 (a test-only dependency: libxml2-dev:i386).
if [ ${#xml2_libs[@]} -gt 0 ]; then
  clang++ "${link[@]}" "${objects[@]}" "$out/obj/fuzz_xml_libxml2_diff_fuzz.cpp.o" \
    "$out/obj/tests_xml_libxml2_sax.cpp.o" "${xml2_libs[@]}" \
    -o "$out/xml_libxml2_diff_fuzz" -lcrypto -lpthread
  echo "built $out/xml_libxml2_diff_fuzz"
fi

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

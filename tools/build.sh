#!/bin/bash
# Configures and builds one configuration of the i386 tree.
#   tools/build.sh [release|asan]   (default release)
# RIX_WERROR=ON in the environment makes warnings errors (CI).
set -euo pipefail
cd "$(dirname "$0")/.."
config=${1:-release}
case "$config" in
  release) dir=build;      extra=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  # The components' uses checks link the same symbols in both: release runs them.
  asan)    dir=build-asan; extra=(-DCMAKE_BUILD_TYPE=Debug -DRIX_SANITIZE=ON -DRIX_BENCH=OFF
                                  -DRIX_USES_CHECK=OFF) ;;
  *) echo "usage: $0 [release|asan]" >&2; exit 2 ;;
esac
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE=cmake/i386-linux-gnu.cmake "${extra[@]}" >/dev/null
fi
# A tree configured earlier still builds as CI builds it when CI asks.
if [ -n "${RIX_WERROR:-}" ]; then cmake -S . -B "$dir" -DRIX_WERROR="$RIX_WERROR" >/dev/null; fi
cmake --build "$dir" -- -k 0

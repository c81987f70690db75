#!/bin/bash
# Checks that the component folders include one way: a folder's sources
# include headers only of its own folder and of folders listed before it in
# RIX_COMPONENT_DIRS (CMakeLists.txt, bottom first). RVLogging and RVUtils
# (logging/ and Shared/Common/Utils/UtilsLib/) are the one pair that may
# include each other. Prints every include that reaches up and fails on any.
#   tools/check-layers.sh [tree]
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

mapfile -t dirs < <(sed -n '/^set(RIX_COMPONENT_DIRS/,/)/p' CMakeLists.txt |
                    sed 's/set(RIX_COMPONENT_DIRS//; s/)//' | tr -s ' \t' '\n' | sed '/^$/d')
[ ${#dirs[@]} -gt 0 ] || { echo "no RIX_COMPONENT_DIRS in CMakeLists.txt" >&2; exit 2; }

declare -A rank
for i in "${!dirs[@]}"; do rank[${dirs[$i]}]=$i; done
pair_a=logging
pair_b=Shared/Common/Utils/UtilsLib

bad=0
for dir in "${dirs[@]}"; do
  [ -d "$dir" ] || continue
  while IFS=: read -r file line include; do
    [[ $include == */* ]] || continue
    target=${include%/*}
    [ "$target" = "$dir" ] && continue
    [ -n "${rank[$target]+x}" ] || continue  # not a component folder
    if [ "${rank[$target]}" -gt "${rank[$dir]}" ]; then
      if [ "$dir" = "$pair_a" ] && [ "$target" = "$pair_b" ]; then continue; fi
      echo "$file:$line: $dir includes $include, which stands above it"
      bad=1
    fi
  done < <(grep -HnoE '^\s*#\s*include\s+"[^"]+"' \
             $(find "$dir" -maxdepth 1 \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \)) |
           sed -E 's/#\s*include\s+"([^"]+)"/\1/; s/:\s+/:/')
done
exit $bad

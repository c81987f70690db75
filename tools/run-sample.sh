#!/bin/bash
# Sets up a fresh Debian machine, builds the module and the test host, and
# prints the bundled sample page with its print ticket into out/sample.prn.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup-debian.sh
bash tools/build.sh release
mkdir -p out
./build/tools/rixhost/rixhost \
  --page samples/chart.ppm --ticket samples/ticket.xml \
  --registry samples/printer.reg -o out/sample.prn "$@"

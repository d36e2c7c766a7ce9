#!/usr/bin/env bash
# Installs what is needed, builds the Korvex window app and starts it.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$root/build" --target Korvex korvex-cli --parallel "$(nproc)"

exec "$root/build/Korvex_artefacts/Release/korvex" "$@"

#!/usr/bin/env bash
# Builds the analysis fuzzer with clang (AddressSanitizer, UBSan) and runs it for a
# bounded time from the seed corpus. Usage: scripts/fuzz.sh [SECONDS] [extra libFuzzer flags]
# A crash, leak, timeout or excess of memory leaves its input in build-fuzz/artifacts/ and
# fails the run; keep such inputs, once mended, in tests/fuzz/regressions/.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true
build="$root/build-fuzz"

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEX_FUZZ=ON
cmake --build "$build" --target korvex_fuzz --parallel "$(nproc)"

corpus="$build/corpus"
mkdir -p "$corpus" "$build/artifacts"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

"$build/tests/korvex_fuzz" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/" "$@" "$corpus" "$root/tests/fuzz/corpus" "$root/tests/fuzz/regressions"

#!/usr/bin/env bash
# Installs what is needed, builds everything and runs the whole test suite: first a
# release build, then the same tests built with AddressSanitizer and UBSan.
# Set KORVEX_SKIP_SANITIZERS=1 to run the release build only.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)

"$root/scripts/install-deps.sh"

run_suite() {
    local build_dir=$1; shift
    cmake -S "$root" -B "$build_dir" -G Ninja "$@"
    cmake --build "$build_dir" --parallel "$jobs"
    (cd "$build_dir" && ctest --output-on-failure --parallel "$jobs" --timeout 600)
}

echo "== release build and tests"
run_suite "$root/build" -DCMAKE_BUILD_TYPE=Release

if [ "${KORVEX_SKIP_SANITIZERS:-0}" != 1 ]; then
    echo "== AddressSanitizer + UndefinedBehaviorSanitizer build and tests"
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
    export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
    # -O1 keeps the instrumented build of the framework quick to compile and fast enough to run.
    run_suite "$root/build-sanitize" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
        -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g" -DKORVEX_SANITIZE=ON
fi

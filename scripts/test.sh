#!/usr/bin/env bash
# Installs what is needed, builds everything and runs the whole test suite:
#   1. a release build and all tests (real windows under Xvfb included);
#   2. the same tests built with AddressSanitizer and UBSan;
#   3. the thread tests built with ThreadSanitizer;
#   4. the fuzzer (clang, libFuzzer): its seed corpus and every input it ever failed on,
#      replayed through the analysis, then 20000 inputs explored from the seeds.
# KORVEX_SKIP_SANITIZERS=1 runs the release build only.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)

"$root/scripts/install-deps.sh"

# -O1 keeps the instrumented builds of the framework quick to compile and fast enough to run.
instrumented=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g")

build() {   # build DIR CMAKE-ARGS...
    local dir=$1; shift
    cmake -S "$root" -B "$dir" -G Ninja "$@"
    cmake --build "$dir" --parallel "$jobs"
}

echo "== release build and tests"
build "$root/build" -DCMAKE_BUILD_TYPE=Release
(cd "$root/build" && ctest --output-on-failure --parallel "$jobs" --timeout 600)

[ "${KORVEX_SKIP_SANITIZERS:-0}" = 1 ] && exit 0

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build and tests"
build "$root/build-sanitize" "${instrumented[@]}" -DKORVEX_SANITIZE=ON
(
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
    export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
    cd "$root/build-sanitize" && ctest --output-on-failure --parallel "$jobs" --timeout 900
)

echo "== ThreadSanitizer build and the tests that use threads"
build "$root/build-tsan" "${instrumented[@]}" -DKORVEX_TSAN=ON
(
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp"
    cd "$root/build-tsan" && ctest --output-on-failure --parallel "$jobs" --timeout 900 \
        -R 'AnalysisThread|MainWindowRun|MainWindowDialogs|MainWindowShutdown|SineGenerator|Faults|Cli|Soak'
)

# The exploration follows a fixed seed for a fixed number of inputs, so a run's verdict does
# not hang on luck or on the machine's speed. Longer, random runs: scripts/fuzz.sh SECONDS.
echo "== fuzz target: every input it ever failed on, then a fixed stretch of exploration"
"$root/scripts/fuzz.sh" 600 -runs=0
"$root/scripts/fuzz.sh" 900 -seed=1 -runs=20000

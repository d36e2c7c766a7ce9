#!/usr/bin/env bash
# Side-by-side timings of korvex-cli against common tools on the same files, on a warm
# page cache. Prints each ratio (smaller is better for korvex-cli) and peak memory.
# Usage: bench/bench.sh [BUILD-DIR]   (needs sox, ffmpeg, hyperfine and GNU time)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
cli="$build/korvex-cli_artefacts/Release/korvex-cli"
work=${KORVEX_BENCH_DIR:-$(mktemp -d)}
trap '[ -z "${KORVEX_BENCH_DIR:-}" ] && rm -rf "$work"' EXIT

[ -x "$cli" ] || { echo "build korvex-cli first (scripts/test.sh or scripts/run-app.sh)"; exit 2; }

mean() {   # hyperfine's mean time in seconds for a command
    hyperfine --warmup "${2:-1}" --runs "${3:-5}" --export-json "$work/h.json" "$1" >/dev/null 2>&1
    python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][0]["mean"])' "$work/h.json"
}

ratio() { python3 -c 'import sys; print(f"{float(sys.argv[1]) / float(sys.argv[2]):.2f}")' "$1" "$2"; }

peak_mib() {   # peak resident memory of a command in MiB
    /usr/bin/time -v "$@" 2>&1 >/dev/null | awk '/Maximum resident set size/ {printf "%.1f", $6 / 1024}'
}

echo "== generation: 60 minutes, 44.1 kHz, 16 bits, 1 kHz"
gen=$(mean "'$cli' generate '$work/gen.wav' --minutes 60 --frequency 1000" 1 3)
ff=$(mean "ffmpeg -v error -y -f lavfi -i sine=frequency=1000:sample_rate=44100:duration=3600 -c:a pcm_s16le -ac 1 '$work/ffmpeg.wav'" 1 3)
printf 'korvex-cli generate %.3f s, ffmpeg %.3f s, ratio %s\n' "$gen" "$ff" "$(ratio "$gen" "$ff")"

echo "== analysis of the 60-minute tone ($(du -h "$work/gen.wav" | cut -f1))"
cat "$work/gen.wav" >/dev/null
analyze=$(mean "'$cli' analyze '$work/gen.wav'" 2 5)
sox=$(mean "sox '$work/gen.wav' -n stat" 1 3)
dd=$(mean "dd if='$work/gen.wav' of=/dev/null bs=64k" 2 5)
printf 'korvex-cli analyze %.3f s, sox stat %.3f s (ratio %s), dd %.3f s (ratio %s)\n' \
    "$analyze" "$sox" "$(ratio "$analyze" "$sox")" "$dd" "$(ratio "$analyze" "$dd")"
echo "peak memory of korvex-cli analyze: $(peak_mib "$cli" analyze "$work/gen.wav") MiB"

#!/usr/bin/env bash
# Time and size of a report of a 60-minute tone (44.1 kHz, 16 bits, 1 kHz) with 200 clicks,
# by each detector, pictures and excerpts included.
#
# Usage: bench/report.sh [BUILD-DIR]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
cli="$build/korvex-cli_artefacts/Release/korvex-cli"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

[ -x "$cli" ] || { echo "build korvex-cli first (scripts/test.sh or scripts/run-app.sh)"; exit 2; }

"$cli" generate "$work/hour.wav" --minutes 60 --frequency 1000 >/dev/null

# 200 clicks, 18 s apart: one sample each pushed 0.2 of full scale.
python3 - "$work/hour.wav" <<'PY'
import struct, sys
with open(sys.argv[1], "r+b") as f:
    data = f.read(4096)
    start = data.index(b"data") + 8
    for i in range(200):
        at = start + 2 * (44100 * 9 + i * 44100 * 18)
        f.seek(at)
        value = struct.unpack("<h", f.read(2))[0]
        f.seek(at)
        f.write(struct.pack("<h", max(-32768, min(32767, value + (6554 if value < 0 else -6554)))))
PY

cat "$work/hour.wav" >/dev/null
for detector in step model; do
    out="$work/report-$detector"
    /usr/bin/time -q -f "%e s" -o "$work/plain" "$cli" analyze --detector "$detector" "$work/hour.wav" >/dev/null || true
    /usr/bin/time -q -f "%e s, %M KiB peak" -o "$work/time" "$cli" analyze --detector "$detector" --report "$out" --excerpts "$work/hour.wav" >/dev/null || true
    printf '%s: analysis alone %s; with --report --excerpts %s, report %s in %s files\n' \
        "$detector" "$(cat "$work/plain")" "$(cat "$work/time")" "$(du -sh "$out" | cut -f1)" "$(ls "$out" | wc -l)"
done

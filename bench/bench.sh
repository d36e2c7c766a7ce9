#!/usr/bin/env bash
# Side-by-side timings of korvex-cli against common tools on the same files, warm page
# cache, in one go. Prints each ratio (korvex-cli's time over the other's: smaller is
# better) and korvex-cli's peak memory. Needs sox, ffmpeg, flac, vorbis-tools, hyperfine
# and GNU time.
#
# Usage: bench/bench.sh [BUILD-DIR]
#   KORVEX_BENCH_DIR=DIR keeps the generated inputs (about 12 GB) for later runs;
#   KORVEX_BENCH_RUNS=N sets the runs of each row of the format table (3);
#   KORVEX_BENCH_PROFILE=1 profiles the monitor with perf; KORVEX_BENCH_BASELINE=CLI times the
#   live events of another build beside this one's.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
cli="$build/korvex-cli_artefacts/Release/korvex-cli"
work=${KORVEX_BENCH_DIR:-$(mktemp -d)}
mkdir -p "$work"
[ -n "${KORVEX_BENCH_DIR:-}" ] || trap 'rm -rf "$work"' EXIT

[ -x "$cli" ] || { echo "build korvex-cli first (scripts/test.sh or scripts/run-app.sh)"; exit 2; }

mean() {   # hyperfine's mean wall time in seconds: mean COMMAND [RUNS]
    hyperfine --ignore-failure --warmup 1 --runs "${2:-5}" --export-json "$work/h.json" "$1" >/dev/null 2>&1
    python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][0]["mean"])' "$work/h.json"
}
ratio() { python3 -c 'import sys; print(f"{float(sys.argv[1]) / float(sys.argv[2]):.3f}")' "$1" "$2"; }
peak_mib() { /usr/bin/time -v "$@" 2>&1 >/dev/null | awk '/Maximum resident set size/ {printf "%.1f", $6 / 1024}'; }
tone() {   # tone MINUTES: a 44.1 kHz 16-bit 1 kHz tone, made once
    local file="$work/tone-$1min.wav"
    [ -f "$file" ] || "$cli" generate "$file" --minutes "$1" --frequency 1000 >/dev/null
    echo "$file"
}

# One table of the formats: korvex-cli analyze --jobs 1 against a reference that reads or
# decodes the same file, each pair in the same run.
row() {   # row LABEL KORVEX-COMMAND REFERENCE-LABEL REFERENCE-COMMAND GOAL (KORVEX-COMMAND - : the last row's time)
    local r
    [ "$2" = - ] || k=$(mean "$2" "$runs")
    r=$(mean "$4" "$runs")
    printf '| %-30s | %7.3f s | %-22s %7.3f s | %6sx | %s |\n' "$1" "$k" "$3" "$r" "$(ratio "$k" "$r")" "$5"
}
format() {   # format NAME SOX-ARGUMENTS...: the 60-minute tone converted once
    local file="$work/$1"
    [ -f "$file" ] || sox "$hour" "${@:2}" "$file"
    cat "$file" >/dev/null
    echo "$file"
}
runs=${KORVEX_BENCH_RUNS:-3}
hour=$(tone 60)
wav8=$(format tone-8.wav -b 8)
wav24=$(format tone-24.wav -b 24)
wav32=$(format tone-32.wav -b 32 -e signed-integer)
wavf=$(format tone-f32.wav -e floating-point -b 32)
wavd=$(format tone-f64.wav -e floating-point -b 64)
stereo=$(format tone-stereo.wav -c 2)
aiff=$(format tone.aiff)
aiffstereo=$(format tone-stereo.aiff -c 2)
flacfile="$work/tone.flac"
[ -f "$flacfile" ] || flac -s -o "$flacfile" "$hour"
oggfile="$work/tone.ogg"
[ -f "$oggfile" ] || oggenc -Q -o "$oggfile" "$hour"
cat "$hour" "$flacfile" "$oggfile" >/dev/null

echo "== 60-minute 1 kHz tone, 44.1 kHz, warm page cache, mean of $runs runs (ratio: korvex-cli over the reference)"
echo "| file                           | korvex-cli | reference                        | ratio  | goal |"
echo "|---|---|---|---|---|"
for f in "WAV 16-bit mono:$hour" "WAV 8-bit mono:$wav8" "WAV 24-bit mono:$wav24" "WAV 32-bit integer mono:$wav32" \
         "WAV 32-bit float mono:$wavf" "WAV 64-bit float mono:$wavd" "WAV 16-bit stereo:$stereo" "AIFF 16-bit mono:$aiff" "AIFF 16-bit stereo:$aiffstereo"; do
    label=${f%%:*} file=${f#*:}
    row "$label ($(du -m "$file" | cut -f1) MB)" "'$cli' analyze --jobs 1 '$file'" "dd bs=64k" "dd if='$file' of=/dev/null bs=64k" "<= 3"
done
row "FLAC 16-bit mono ($(du -m "$flacfile" | cut -f1) MB)" "'$cli' analyze --jobs 1 '$flacfile'" "flac -d -c" "flac -s -d -c '$flacfile' >/dev/null" "<= 1.2"
row "FLAC 16-bit mono" - "sox FILE -n stat" "sox '$flacfile' -n stat" "-"
row "Ogg Vorbis mono ($(du -m "$oggfile" | cut -f1) MB)" "'$cli' analyze --jobs 1 '$oggfile'" "oggdec -o /dev/null" "oggdec -Q -o /dev/null '$oggfile'" "-"
row "generation, 60 min 16-bit" "'$cli' generate '$work/gen.wav' --minutes 60 --frequency 1000" "ffmpeg sine source" \
    "ffmpeg -v error -y -f lavfi -i sine=frequency=1000:sample_rate=44100:duration=3600 -c:a pcm_s16le -ac 1 '$work/ffmpeg.wav'" "<= 1.0"

echo "== peak memory of korvex-cli (goal <= 64 MiB)"
for file in "$hour" "$wav8" "$wav24" "$wav32" "$wavf" "$wavd" "$stereo" "$aiff" "$aiffstereo" "$flacfile" "$oggfile"; do
    printf '%-20s %s MiB\n' "$(basename "$file")" "$(peak_mib "$cli" analyze --jobs 1 "$file")"
done
printf '%-20s %s MiB\n' "generate" "$(peak_mib "$cli" generate "$work/gen.wav" --minutes 60 --frequency 1000)"

echo "== the step rule against sox"
analyze=$(mean "'$cli' analyze '$hour'" 10)
sox=$(mean "sox '$hour' -n stat" 3)
printf 'korvex-cli analyze %.3f s | sox stat %.3f s, ratio %s (goal <= 0.167)\n' "$analyze" "$sox" "$(ratio "$analyze" "$sox")"

model=$(mean "'$cli' analyze --detector model '$hour'" 5)
printf 'korvex-cli analyze --detector model %.3f s | sox stat %.3f s, ratio %s (goal <= 0.5)\n' "$model" "$sox" "$(ratio "$model" "$sox")"

echo "== length: time and peak memory (goal: linear time, <= 64 MiB)"
for minutes in 10 60 600; do
    file=$(tone "$minutes")
    cat "$file" >/dev/null
    t=$(mean "'$cli' analyze '$file'" 3)
    printf '%4d min: %.3f s (%.2f ms per minute of audio), peak memory %s MiB\n' \
        "$minutes" "$t" "$(python3 -c "print($t * 1000 / $minutes)")" "$(peak_mib "$cli" analyze "$file")"
done

printf 'model detector, 600 min: peak memory %s MiB (goal <= 64)\n' "$(peak_mib "$cli" analyze --detector model "$(tone 600)")"

echo "== a batch of 8 one-hour files on $(nproc) cores"
batch=()
for i in $(seq 8); do
    ln -sf "$hour" "$work/batch-$i.wav"
    batch+=("'$work/batch-$i.wav'")
done
one=$(mean "'$cli' analyze --jobs 1 ${batch[*]}" 3)
all=$(mean "'$cli' analyze ${batch[*]}" 3)
printf -- '--jobs 1 %.3f s | default jobs %.3f s | ratio %s (goal <= 0.6)\n' "$one" "$all" "$(ratio "$all" "$one")"

echo "== monitor: 8 channels at 192 kHz through one thread (goal: real-time factor >= 1)"
live="$work/live-8ch-192k.f32"
[ -f "$live" ] || sox -n -r 192000 -c 8 -b 32 -e floating-point -t raw "$live" synth 30 sine 1000 gain -6
cat "$live" >/dev/null
# sox's tone starts and ends with a step that the monitor reports: exit status 1.
cpu=$( { /usr/bin/time -f '%U %S' "$cli" monitor --raw --rate 192000 --channels 8 --format f32 - <"$live" >/dev/null || true; } 2>&1 | tail -1)
wall=$(mean "'$cli' monitor --raw --rate 192000 --channels 8 --format f32 - < '$live' > /dev/null || true" 3)
python3 -c 'import sys; u, s = map(float, sys.argv[1].split()); w = float(sys.argv[2]); n = 8 * 192000 * 30
print(f"{n / (u + s) / 1e6:.1f} M samples/s per core (goal >= 25) | 30 s in {w:.2f} s: real-time factor {30 / w:.1f} (goal >= 1)")' "$cpu" "$wall"
threaded=$(mean "'$cli' monitor --threads $(nproc) --raw --rate 192000 --channels 8 --format f32 - < '$live' > /dev/null || true" 3)
printf -- '--threads %d: 30 s in %.2f s, real-time factor %.1f\n' "$(nproc)" "$threaded" "$(python3 -c "print(30 / $threaded)")"
# KORVEX_BENCH_PROFILE=1: where one thread's time goes.
if [ -n "${KORVEX_BENCH_PROFILE:-}" ]; then
    perf record -q -o "$work/perf.data" "$cli" monitor --raw --rate 192000 --channels 8 --format f32 - <"$live" >/dev/null 2>&1 || true
    perf report -i "$work/perf.data" --no-children --sort symbol --percent-limit 2 --stdio 2>/dev/null | grep '%' | cut -c1-100
fi

echo "== monitor: delay of each event from the arrival of its last sample, a stream paced like a device (goal <= 250 ms)"
python3 "$root/bench/live_latency.py" "$cli"
# KORVEX_BENCH_BASELINE=CLI: the same for another build, such as the last release.
if [ -n "${KORVEX_BENCH_BASELINE:-}" ]; then
    echo "-- the same through $KORVEX_BENCH_BASELINE"
    python3 "$root/bench/live_latency.py" "$KORVEX_BENCH_BASELINE"
fi

# A day of 48 kHz stereo with its glitches, and its peak memory, is the LongSoak test
# LiveMonitor*OverADay (KORVEX_LONG_SOAK=1); half an hour runs with every test.

#!/usr/bin/python3
"""Glitched tones through recording chains, and what `korvex-cli analyze --detector model`
makes of them.

Each recording is a tone (50 Hz-10 kHz, -1 or -20 dBFS, 44.1/48/96 kHz, a third of them
stereo) with at least a second of clean tone on either side of one planted glitch in one
channel, made in floating point and passed through a chain (sox, ffmpeg or a few lines of
numpy: noise, distortion, gain riding; wow is made with the tone). Clean recordings go through the same chains.
For every chain and kind it prints: how many glitches were found (an event in their
channel at or within the chain's tolerance of where the glitch lands after the chain), how many
of those with an expected type (a glitch is found by an event that covers it, give or
take the tolerance: a steep filter's ringing starts before what it passes), the events per glitch (all the file's events: one glitch
a file), exact duplicates (same channel, position and type), and the events on clean files.

Usage: bench/chains.py [--cli PATH] [--before PATH] [--per-kind N] [--clean N]
                       [--chains a,b,...] [--kinds a,b,...] [--seed S] [--keep DIR]
  --before PATH runs a second korvex-cli on the same files and prints both tables.
Needs /usr/bin/python3 with numpy, sox and ffmpeg (libmp3lame, libopus, aac).
"""

import argparse
import json
import math
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

import numpy as np

PAD = 0.25
KINDS = ["drop", "repeat", "dropout", "lostBlock", "click", "phaseJump", "gainStep", "burst"]
ACCEPTED = {
    "drop": {"drop", "lostSamples"},
    "repeat": {"repeat", "lostSamples"},
    "dropout": {"dropout", "toneLost"},
    "lostBlock": {"lostSamples", "drop", "repeat"},
    "click": {"click"},
    "phaseJump": {"lostSamples", "drop", "repeat"},
    "gainStep": {"gainStep"},
    "burst": {"burst", "click"},
}


# ---------------------------------------------------------------------------------------
# WAV files

def write_wav(path, channels, rate):
    """32-bit float WAV of channels (a list of equally long float arrays)."""
    data = np.stack(channels, axis=1).astype("<f4").tobytes()
    n = len(channels)
    header = b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVE"
    header += b"fmt " + struct.pack("<IHHIIHH", 16, 3, n, int(rate), int(rate) * 4 * n, 4 * n, 32)
    header += b"data" + struct.pack("<I", len(data))
    with open(path, "wb") as f:
        f.write(header + data)


def read_first_channel(path):
    raw = subprocess.run(["sox", path, "-t", "f32", "-c", "1", "-", "remix", "1"],
                         check=True, capture_output=True).stdout
    return np.frombuffer(raw, dtype="<f4").astype(np.float64)


# ---------------------------------------------------------------------------------------
# Recordings

def plant(rng, kind, rate, frequency, amplitude, phase, length, position, wow):
    """One channel of tone with one glitch of kind at position (None: clean); wow: the
    tone's time base wanders by 0.05 % at 0.5-4 Hz, as a tape's or a turntable's does."""
    omega = 2 * math.pi * frequency / rate

    def time_base(n):
        k = np.arange(n, dtype=np.float64)
        return k + wow[0] * np.sin(wow[1] * k) if wow else k

    def tone(n, a=amplitude, p=phase):
        return a * np.sin(omega * time_base(n) + p)

    if kind is None:
        return tone(length)
    if kind == "drop":
        return np.delete(tone(length + 1), position)
    if kind == "repeat":
        x = tone(length - 1)
        return np.insert(x, position, x[position - 1])
    if kind == "lostBlock":
        while True:
            lost = int(rng.integers(64, 1025))
            turned = (omega * lost) % (2 * math.pi)
            if min(turned, 2 * math.pi - turned) > 0.2:
                break
        return np.delete(tone(length + lost), np.arange(position, position + lost))
    x = tone(length)
    if kind == "dropout":
        x[position:position + int(rng.uniform(0.001, 0.1) * rate)] = 0.0
    elif kind == "click":
        x[position] = np.clip(x[position] + rng.choice([-1, 1]) * rng.uniform(0.05, 0.5), -1.0, 1.0)
    elif kind == "phaseJump":
        jump = rng.choice([-1, 1]) * math.radians(rng.uniform(10, 180))
        x[position:] = amplitude * np.sin(omega * time_base(length)[position:] + phase + jump)
    elif kind == "gainStep":
        # Never past full scale: clipping is a glitch of its own.
        db = rng.choice([-1, 1]) * rng.uniform(0.5, 3)
        x[position:] *= 10 ** (min(db, -0.2 - 20 * math.log10(amplitude)) / 20)
    elif kind == "burst":
        n = int(rng.uniform(0.001, 0.02) * rate)
        x[position:position + n] += rng.normal(0, 10 ** (rng.uniform(-40, -15) / 20), n)
    return x


def make_recording(rng, kind, rates, wobbles):
    rate = float(rng.choice(rates))
    frequency = float(math.exp(rng.uniform(math.log(50), math.log(10000))))
    amplitude = 10 ** (rng.choice([-1.0, -20.0]) / 20)
    # The chain runs over PAD seconds of tone on either side, cut off after it: so a
    # filter's start and end are no part of the recording.
    length = int((3.2 + 2 * PAD) * rate)
    position = int((PAD + rng.uniform(1.0, 2.0)) * rate)
    stereo = rng.uniform() < 1 / 3
    glitched = int(rng.integers(0, 2)) if stereo else 0
    wow = None
    if wobbles:
        wow_hz = rng.uniform(0.5, 4)
        wow = (0.0005 * rate / (2 * math.pi * wow_hz), 2 * math.pi * wow_hz / rate)
    channels = []
    for c in range(2 if stereo else 1):
        phase = rng.uniform(0, 2 * math.pi)
        channels.append(plant(rng, kind if c == glitched else None, rate, frequency, amplitude, phase, length, position, wow))
    return {"rate": rate, "frequency": frequency, "amplitude": amplitude, "channels": channels,
            "kind": kind, "position": position, "channel": glitched + 1}


# ---------------------------------------------------------------------------------------
# Chains: numpy stages on the float samples, then one command from in.wav to out.wav.

def add_noise(rng, x, rate):
    level = 10 ** (rng.uniform(-90, -60) / 20)
    return [c + rng.normal(0, level, len(c)) for c in x]


def harmonics(thd):
    def stage(rng, x, rate, recording):
        share = rng.uniform()
        total = rng.uniform(0.001, 0.01)
        h2, h3 = total * math.sqrt(share), total * math.sqrt(1 - share)
        a = recording["amplitude"]
        # x + c2·x²/a + c3·x³/a²: second and third harmonics of h2 and h3 of the tone, and
        # zero where the tone is zero.
        out = [c + 2 * h2 * c * c / a + 4 * h3 * c ** 3 / (a * a) for c in x]
        if thd == "dc":
            offset = rng.choice([-1, 1]) * rng.uniform(0.005, 0.05)
            out = [c + offset for c in out]
        return out
    return stage


def agc(rng, x, rate):
    start = rng.uniform(0.3, 2.0) * rate
    n = np.arange(len(x[0]))
    ramp = np.clip((n - start) / rate, 0.0, 1.0)
    db = rng.choice([-1, 1]) * 0.5 * (0.5 - 0.5 * np.cos(math.pi * ramp))
    return [c * 10 ** (db / 20) for c in x]


def sox(*effects, bits=24, dither=False):
    def command(src, dst, rate):
        return ["sox", "-V1"] + ([] if dither else ["-D"]) + [src, "-b", str(bits), dst] + list(effects)
    return command


def ffmpeg_resample(out_rate):
    def command(src, dst, rate):
        return ["ffmpeg", "-v", "error", "-y", "-i", src, "-af", "aresample=%d" % out_rate, "-c:a", "pcm_s24le", dst]
    return command


def codec(codec_args, extension):
    def command(src, dst, rate):
        encoded = dst + extension
        return ["sh", "-c", 'ffmpeg -v error -y -i "$1" %s "$2" && ffmpeg -v error -y -i "$2" -c:a pcm_f32le "$3" && rm "$2"'
                % " ".join(codec_args), "sh", src, encoded, dst]
    return command


CHAINS = {
    # name: (source rates, numpy stages, command, rate after the chain, tolerance in s);
    # a steep resampler rings for about a millisecond before what it passes
    "none-24": ([44100, 48000, 96000], [], sox(), None, 0.001),
    "dither-16": ([44100, 48000, 96000], [], sox(bits=16, dither=True), None, 0.001),
    "lowpass-20k": ([44100, 48000, 96000], [], sox("lowpass", "20000", bits=16, dither=True), None, 0.001),
    "sox-44to48": ([44100], [], sox("rate", "-v", "48000", bits=16, dither=True), 48000, 0.002),
    "sox-48to44": ([48000], [], sox("rate", "-v", "44100", bits=16, dither=True), 44100, 0.002),
    "sox-48to96": ([48000], [], sox("rate", "-v", "96000"), 96000, 0.002),
    "ffmpeg-44to48": ([44100], [], ffmpeg_resample(48000), 48000, 0.002),
    "ffmpeg-48to44": ([48000], [], ffmpeg_resample(44100), 44100, 0.002),
    "ffmpeg-48to96": ([48000], [], ffmpeg_resample(96000), 96000, 0.002),
    "drift-50ppm": ([44100, 48000, 96000], [], sox("speed", "1.00005", "rate", "-v", "48000"), 48000, 0.002),
    "wow-0.05%": ([44100, 48000, 96000], ["wow"], sox(), None, 0.001),
    "noise-90..-60": ([44100, 48000, 96000], [add_noise], sox(), None, 0.001),
    "highpass-10": ([44100, 48000, 96000], [], sox("highpass", "-1", "10"), None, 0.001),
    "agc-0.5dB": ([44100, 48000, 96000], [agc], sox(), None, 0.001),
    "thd-0.1..1%": ([44100, 48000, 96000], [harmonics("plain")], sox(), None, 0.001),
    "thd+dc": ([44100, 48000, 96000], [harmonics("dc")], sox(), None, 0.001),
    "analogue": ([44100, 48000, 96000], [harmonics("plain"), add_noise], sox("highpass", "-1", "10", "lowpass", "20000"), None, 0.001),
    "mp3-320k": ([44100, 48000], [], codec(["-c:a", "libmp3lame", "-b:a", "320k"], ".mp3"), None, 0.025),
    "opus-256k": ([48000], [], codec(["-c:a", "libopus", "-b:a", "256k"], ".opus"), None, 0.025),
    "aac-256k": ([44100, 48000], [], codec(["-c:a", "aac", "-b:a", "256k"], ".m4a"), None, 0.025),
}


# Chains that spread a one-sample click over many samples: a burst is its right name there.
SMEARING = {"lowpass-20k", "sox-44to48", "sox-48to44", "sox-48to96", "ffmpeg-44to48", "ffmpeg-48to44", "ffmpeg-48to96",
            "drift-50ppm", "analogue", "mp3-320k", "opus-256k", "aac-256k"}


def run_stages(stages, rng, recording):
    x = recording["channels"]
    for stage in stages:
        if stage == "wow":
            continue
        if stage.__code__.co_argcount == 4:
            x = stage(rng, x, recording["rate"], recording)
        else:
            x = stage(rng, x, recording["rate"])
    return x


def measure_delay(command, rate, out_rate, folder):
    """The chain's delay in samples of its output, from a burst of noise on silence: by
    cross-correlation where the rate stays, from the burst's onset where it changes."""
    rng = np.random.default_rng(1)
    x = np.zeros(int(1.5 * rate))
    at = int(0.5 * rate)
    x[at:at + int(0.02 * rate)] = rng.normal(0, 0.2, int(0.02 * rate))
    src, dst = os.path.join(folder, "delay-in.wav"), os.path.join(folder, "delay-out.wav")
    write_wav(src, [x], rate)
    subprocess.run(command(src, dst, rate), check=True)
    y = read_first_channel(dst)
    if out_rate != rate:
        return int(np.argmax(np.abs(y) > 0.1)) - int(np.argmax(np.abs(x) > 0.1) * out_rate / rate)
    n = min(len(x), len(y))
    spectrum = np.fft.rfft(y[:n], 2 * n) * np.conj(np.fft.rfft(x[:n], 2 * n))
    correlation = np.fft.irfft(spectrum)
    lag = int(np.argmax(np.abs(correlation)))
    return lag if lag < n else lag - 2 * n


# ---------------------------------------------------------------------------------------

def analyse(cli, files):
    out = subprocess.run([cli, "analyze", "--detector", "model", "--json", "--jobs", "2", "--"] + files,
                         capture_output=True, text=True)
    if out.returncode not in (0, 1):
        sys.exit("korvex-cli failed (%d): %s" % (out.returncode, out.stderr))
    return {f["file"]: f for f in json.loads(out.stdout)["files"]}


def tally(chain, items, results):
    rows = {}
    for item in items:
        result = results[item["path"]]
        events = [dict(e, channel=c["channel"]) for c in result["channels"] for e in c["events"]]
        keys = [(e["channel"], e["position"], e["type"]) for e in events]
        duplicates = len(keys) - len(set(keys))
        no_tone = sum(1 for c in result["channels"] if c.get("noTone"))
        kind = item["kind"] or "clean"
        row = rows.setdefault(kind, {"files": 0, "found": 0, "typed": 0, "events": 0, "duplicates": 0, "flagged": 0, "noTone": 0, "missed": []})
        row["files"] += 1
        row["events"] += len(events)
        row["duplicates"] += duplicates
        row["noTone"] += no_tone
        row["flagged"] += 1 if events or no_tone else 0
        if item["kind"] is None:
            continue
        tolerance = item["tolerance"]
        near = [e for e in events if e["channel"] == item["channel"]
                and e["position"] - tolerance <= item["position"] <= e["position"] + max(0, e["length"] - 1) + tolerance]
        if near:
            row["found"] += 1
            nearest = min(near, key=lambda e: abs(e["position"] - item["position"]))
            accepted = ACCEPTED[item["kind"]] | ({"burst"} if item["kind"] == "click" and chain in SMEARING else set())
            row["typed"] += 1 if nearest["type"] in accepted else 0
        else:
            row["missed"].append("%s: %s" % (os.path.basename(item["path"]), item["describe"]
                                              + "; events " + ", ".join("%s@%d" % (e["type"], e["position"]) for e in events[:4])))
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser.add_argument("--cli", default=os.path.join(root, "build/korvex-cli_artefacts/Release/korvex-cli"))
    parser.add_argument("--before")
    parser.add_argument("--per-kind", type=int, default=24)
    parser.add_argument("--clean", type=int, default=16)
    parser.add_argument("--chains", default=",".join(CHAINS))
    parser.add_argument("--kinds", default=",".join(KINDS))
    parser.add_argument("--seed", type=int, default=24)
    parser.add_argument("--keep")
    parser.add_argument("--misses", action="store_true", help="list the glitches not found")
    args = parser.parse_args()

    clis = [("after", args.cli)] + ([("before", args.before)] if args.before else [])
    kinds = args.kinds.split(",")
    folder = args.keep or tempfile.mkdtemp(prefix="korvex-chains-")
    os.makedirs(folder, exist_ok=True)
    tables = {label: {} for label, _ in clis}

    for chain in args.chains.split(","):
        rates, stages, command, out_rate, tolerance_seconds = CHAINS[chain]
        rng = np.random.default_rng([args.seed, zlib.crc32(chain.encode())])
        chain_folder = os.path.join(folder, chain.replace("%", "pc"))
        os.makedirs(chain_folder, exist_ok=True)
        delays = {}
        items = []
        jobs = [(k, i) for k in kinds for i in range(args.per_kind)] + [(None, i) for i in range(args.clean)]
        for kind, i in jobs:
            recording = make_recording(rng, kind, rates, "wow" in stages)
            rate = recording["rate"]
            if rate not in delays:
                delays[rate] = measure_delay(command, rate, out_rate or rate, chain_folder)
            samples = run_stages(stages, rng, recording)
            src = os.path.join(chain_folder, "in.wav")
            dst = os.path.join(chain_folder, "%s-%02d.wav" % (kind or "clean", i))
            chained = os.path.join(chain_folder, "out.wav")
            write_wav(src, samples, rate)
            subprocess.run(command(src, chained, rate), check=True)
            ratio = (out_rate or rate) / rate
            pad = round(PAD * (out_rate or rate))
            subprocess.run(["sox", "-V1", "-D", chained, dst, "trim", "%ds" % pad, "%ds" % round(3.2 * (out_rate or rate))], check=True)
            position = round(recording["position"] * ratio) + delays[rate] - pad
            period = (out_rate or rate) / recording["frequency"]
            tolerance = max(tolerance_seconds * (out_rate or rate), period / 4)
            items.append({"path": dst, "kind": kind, "position": position, "channel": recording["channel"],
                          "tolerance": tolerance,
                          "describe": "%s at %d in channel %d of %d, %.1f Hz, %.0f dBFS, %d Hz" % (
                              kind, position, recording["channel"], len(samples), recording["frequency"],
                              20 * math.log10(recording["amplitude"]), rate)})
        for label, cli in clis:
            results = analyse(cli, [item["path"] for item in items])
            tables[label][chain] = tally(chain, items, results)
        if not args.keep:
            shutil.rmtree(chain_folder)
        print_chain(chain, tables, [label for label, _ in clis], kinds, args.misses)
        sys.stdout.flush()

    print_summary(tables, [label for label, _ in clis], kinds)
    if not args.keep:
        shutil.rmtree(folder, ignore_errors=True)


def cell(row, kind):
    if kind == "clean":
        return "%d/%d flagged, %d ev" % (row["flagged"], row["files"], row["events"])
    return "%3.0f%% %3.0f%% %.2f" % (100 * row["found"] / row["files"], 100 * row["typed"] / max(1, row["found"]),
                                    row["events"] / row["files"])


def print_chain(chain, tables, labels, kinds, misses):
    print("\n== %s   (found%%, right type%% of found, events per glitch; clean: files with events)" % chain)
    for label in labels:
        rows = tables[label][chain]
        dup = sum(r["duplicates"] for r in rows.values())
        print("  %-7s " % label + " | ".join("%s %s" % (k, cell(rows[k], k)) for k in kinds + ["clean"] if k in rows)
              + " | duplicates %d" % dup)
        if misses:
            for k in kinds:
                for m in rows.get(k, {}).get("missed", [])[:6]:
                    print("      missed " + m)


def print_summary(tables, labels, kinds):
    print("\n| chain | kind | " + " | ".join("%s found / type / ev per glitch" % l for l in labels) + " |")
    print("|---|---|" + "---|" * len(labels))
    first = tables[labels[0]]
    for chain in first:
        for kind in kinds + ["clean"]:
            if kind not in first[chain]:
                continue
            print("| %s | %s | " % (chain, kind) + " | ".join(cell(tables[l][chain][kind], kind) for l in labels) + " |")
        print("| %s | duplicates | " % chain + " | ".join(str(sum(r["duplicates"] for r in tables[l][chain].values())) for l in labels) + " |")


if __name__ == "__main__":
    main()

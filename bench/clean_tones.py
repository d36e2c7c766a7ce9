#!/usr/bin/python3
"""Clean tones of every kind, and what `korvex-cli analyze` makes of them: every file should
hold its tone and no event.

Random tones (rate 8-192 kHz, 16/24-bit or float, 1 Hz to 0.45 of the rate, level -60 to
0 dBFS, phase, noise from none to -60 dBFS and 40 dB below the tone, with or without TPDF dither, a few seconds
long) are written as WAV files and analysed; each file with an event or without its tone
is printed with what was found.

Usage: bench/clean_tones.py [--cli PATH] [--count N] [--seed S] [--keep DIR]
Needs /usr/bin/python3 with numpy.
"""

import argparse
import json
import os
import struct
import subprocess
import sys
import tempfile

import numpy as np

RATES = [8000, 16000, 22050, 32000, 44100, 48000, 88200, 96000, 176400, 192000]


def write_wav(path, samples, rate, kind):
    if kind == "float":
        data = samples.astype("<f4").tobytes()
        fmt, bits = 3, 32
    else:
        bits = 16 if kind == "16" else 24
        scale = 2 ** (bits - 1)
        ints = np.clip(np.round(samples * scale), -scale, scale - 1).astype(np.int32)
        if bits == 16:
            data = ints.astype("<i2").tobytes()
        else:
            b = ints.astype("<i4").view(np.uint8).reshape(-1, 4)[:, :3]
            data = b.tobytes()
        fmt = 1
    block = bits // 8
    header = b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVE"
    header += b"fmt " + struct.pack("<IHHIIHH", 16, fmt, 1, rate, rate * block, block, bits)
    header += b"data" + struct.pack("<I", len(data))
    with open(path, "wb") as f:
        f.write(header + data)


def make(rng):
    rate = int(rng.choice(RATES))
    kind = str(rng.choice(["16", "24", "float"]))
    low = rng.random() < 0.15
    frequency = float(rng.uniform(1.0, 40.0) if low else np.exp(rng.uniform(np.log(20.0), np.log(0.45 * rate))))
    seconds = 12.0 if frequency < 5 else float(rng.uniform(2.0, 6.0))
    level_db = float(rng.choice([0.0, -1.0, -6.0, -20.0, float(rng.uniform(-60.0, 0.0))]))
    noise_db = None if rng.random() < 0.4 else float(rng.uniform(-150.0, min(-60.0, level_db - 40.0)))
    dither = kind != "float" and rng.random() < 0.5
    n = int(seconds * rate)
    t = np.arange(n)
    x = 10 ** (level_db / 20) * 0.999 * np.sin(2 * np.pi * frequency / rate * t + rng.uniform(0, 2 * np.pi))
    if noise_db is not None:
        x = x + 10 ** (noise_db / 20) * rng.standard_normal(n)
    if dither:
        lsb = 2.0 ** (1 - (16 if kind == "16" else 24))
        x = x + lsb * (rng.random(n) - rng.random(n))
    desc = f"{frequency:.3f} Hz at {rate} Hz, {kind}, {level_db:.1f} dBFS, noise {noise_db if noise_db is None else round(noise_db, 1)}, dither {dither}, {seconds:.1f} s"
    return x, rate, kind, desc


def random_files(count, prefix):
    """The options of a bench of random files (--cli, --count, --seed, --keep), its random
    generator, and the folder its files go to."""
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser()
    parser.add_argument("--cli", default=os.path.join(root, "build/korvex-cli_artefacts/Release/korvex-cli"))
    parser.add_argument("--count", type=int, default=count)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--keep")
    args = parser.parse_args()
    folder = args.keep or tempfile.mkdtemp(prefix=prefix)
    os.makedirs(folder, exist_ok=True)
    return args, np.random.default_rng(args.seed), folder


def main():
    args, rng, folder = random_files(200, "korvex-clean-")
    bad = 0
    for i in range(args.count):
        x, rate, kind, desc = make(rng)
        path = os.path.join(folder, f"clean{i:04d}.wav")
        write_wav(path, x, rate, kind)
        run = subprocess.run([args.cli, "analyze", "--json", path], capture_output=True, text=True)
        try:
            result = json.loads(run.stdout)
            files = result["files"] if "files" in result else [result]
            channel = files[0]["channels"][0]
            events = channel.get("events", [])
            no_tone = channel.get("noTone")
        except (ValueError, KeyError, IndexError):
            events, no_tone = [], "unreadable output: " + run.stderr.strip()
        if events or no_tone:
            bad += 1
            what = no_tone if no_tone else ", ".join(f"{e['type']} {e.get('size', '')} at {e['position']}" for e in events[:4])
            print(f"{os.path.basename(path)}: {desc}: {len(events)} events {what}")
        elif not args.keep:
            os.remove(path)
    print(f"{bad} of {args.count} clean tones with an event or without their tone")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""What `korvex-cli monitor -` tells beside what `analyze` finds in the same samples.

Random recordings (one channel, 44.1/48/96 kHz, 16/24-bit or float, 20 Hz to 12 kHz, -40 to
-1 dBFS, noise -120 to -70 dBFS, 4-10 s) get 0 to 4 glitches at random places, a third of
them in the tone's first 0.6 s: a drop, a repeat, 13 samples lost, a click, 5 ms of zeros, a
1 dB step down, or the tone gone for 0.5 s (to silence or to noise) and back. Each file is
piped into `monitor --json -` (faster than real time: the events are the same) and analysed
with `analyze --json`; the monitor's revisions and withdrawals are applied, and every event
only one side has is printed, with counts of revisions and withdrawals at the end.

Usage: bench/live_vs_file.py [--cli PATH] [--count N] [--seed S] [--keep DIR]
Needs /usr/bin/python3 with numpy.
"""

import json
import os
import subprocess
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from clean_tones import random_files, write_wav  # noqa: E402

KINDS = ["drop", "repeat", "lost13", "click", "dropout", "gain", "gap"]


def make(rng):
    rate = int(rng.choice([44100, 48000, 96000]))
    kind = str(rng.choice(["16", "24", "float"]))
    frequency = float(np.exp(rng.uniform(np.log(20.0), np.log(12000.0))))
    seconds = float(rng.uniform(4.0, 10.0))
    amplitude = 10 ** (float(rng.uniform(-40.0, -1.0)) / 20)
    noise = 10 ** (float(rng.uniform(-120.0, -70.0)) / 20)
    n = int(seconds * rate)
    glitches = []
    for _ in range(int(rng.integers(0, 5))):
        early = rng.random() < 0.33
        at = int(rng.uniform(0.05, 0.6) * rate) if early else int(rng.uniform(0.7, seconds - 1.2) * rate)
        glitches.append((at, str(rng.choice(KINDS))))
    glitches.sort()
    index = np.arange(n, dtype=np.float64)
    gain = np.ones(n)
    zeros = np.zeros(n, dtype=bool)
    gaps = []
    clicks = []
    last = -rate
    kept = []
    for at, what in glitches:
        if at - last < 0.3 * rate:   # one glitch at a time: the next one after the last settled
            continue
        last = at + (int(0.5 * rate) if what == "gap" else 0)
        kept.append((at, what))
        if what == "drop":
            index[at:] += 1
        elif what == "repeat":
            index[at:] -= 1
        elif what == "lost13":
            index[at:] += 13
        elif what == "click":
            clicks.append(at)
        elif what == "dropout":
            zeros[at:at + int(0.005 * rate)] = True
        elif what == "gain":
            gain[at:] *= 10 ** (-1 / 20)
        elif what == "gap":
            gaps.append((at, at + int(0.5 * rate), rng.random() < 0.5))
    phase = rng.uniform(0, 2 * np.pi)
    x = amplitude * gain * np.sin(2 * np.pi * frequency / rate * index + phase)
    for at in clicks:
        x[at] += 0.2 * amplitude
    x[zeros] = 0.0
    x = x + noise * rng.standard_normal(n)
    for start, end, silent in gaps:
        x[start:end] = 0.0 if silent else noise * rng.standard_normal(end - start)
    x[zeros] = 0.0
    desc = "%.2f Hz at %d Hz, %s, %.1f dBFS, noise %.1f dBFS, %.1f s: %s" % (
        frequency, rate, kind, 20 * np.log10(amplitude), 20 * np.log10(noise), seconds,
        ", ".join("%s@%d" % (w, a) for a, w in kept) or "clean")
    return x, rate, kind, desc


def events_of(lines):
    """The monitor's events with its revisions and withdrawals applied."""
    settled = []
    revisions = withdrawals = 0
    for line in lines:
        event = json.loads(line)
        if event.get("type") == "summary":
            continue
        told = (event["channel"], event["type"], event["position"], round(event.get("size", 0.0), 2))
        if event.get("withdrawn"):
            withdrawals += 1
            if told in settled:
                settled.remove(told)
            continue
        if event.get("revision"):
            revisions += 1
            same = [i for i, e in enumerate(settled) if e[0] == told[0]]
            if same:
                settled[min(same, key=lambda i: abs(settled[i][2] - told[2]))] = told
            continue
        settled.append(told)
    return settled, revisions, withdrawals


def main():
    args, rng, folder = random_files(100, "korvex-live-")
    differing = revisions = withdrawals = events = 0
    for i in range(args.count):
        x, rate, kind, desc = make(rng)
        path = os.path.join(folder, "live%04d.wav" % i)
        write_wav(path, x, rate, kind)
        analysed = json.loads(subprocess.run([args.cli, "analyze", "--json", path], stdout=subprocess.PIPE, check=False).stdout)
        found = sorted((c["channel"], e["type"], e["position"], round(e.get("size", 0.0), 2))
                       for c in analysed["files"][0]["channels"] for e in c["events"])
        with open(path, "rb") as stream:
            lines = subprocess.run([args.cli, "monitor", "--json", "-"], stdin=stream, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, check=False).stdout.splitlines()
        told, revised, withdrawn = events_of(lines)
        told.sort()
        revisions += revised
        withdrawals += withdrawn
        events += len(found)
        if told != found or withdrawn:
            differing += told != found
            print("%s\n  monitor only %s\n  analyze only %s%s" % (
                desc, [e for e in told if e not in found], [e for e in found if e not in told],
                "\n  %d withdrawn" % withdrawn if withdrawn else ""))
            sys.stdout.flush()
        if not args.keep:
            os.remove(path)
    print("%d files, %d events found by analyze; %d files told otherwise by monitor; %d revisions, %d withdrawals"
          % (args.count, events, differing, revisions, withdrawals))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""How soon `korvex-cli monitor -` tells each glitch of a live stream.

Plays a 48 kHz stereo tone (997 Hz unless --frequency says otherwise) with glitches at known
positions, and a loss of the tone at the end, into `monitor --raw --json -` through a pipe
paced like a sound device: each block of frames is written when its last frame would have
been recorded. Each event line is timed when it arrives; its delay is counted from the write
of the block that holds the event's last sample (for a toneLost, the 50 ms of quiet that tell
it). Prints, for each frequency and block size, each event's delay and the median and maximum
over all events, and any difference between the events (revisions applied) and those of
`analyze --detector model` on the same samples.

Usage: bench/live_latency.py KORVEX-CLI [--frequency HZ[,HZ...]] [BLOCK-FRAMES ...]
       (default 997 Hz; block sizes 64 1024 4800)
"""
import json
import math
import os
import random
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

RATE = 48000
AMPLITUDE = 0.5
CHANNELS = 2
TAIL_SECONDS = 6.0   # tone after the last glitch: an event held for seconds is still timed


def glitches():
    """(channel, position in the played stream, what is done there), in the order played: a
    drop half a second into the tone, while it is first measured; then one glitch every 1.5 s
    from 3 s; a step of the level, 1 dB down, and 3 s later the tone gone from channel 2 for
    LOSS_SECONDS, leaving noise (toneLost, then toneBack), and a click 0.4 s after its return."""
    kinds = ["drop", "repeat", "click", "lost13", "dropout", "burst", "click", "drop", "gain", "loss"]
    played = [(2, int(0.5 * RATE), "drop")]
    played += [(1 + i % CHANNELS, int((3.0 + 1.5 * i + (1.5 if kind == "loss" else 0.0)) * RATE), kind) for i, kind in enumerate(kinds)]
    played.append((played[-1][0], played[-1][1] + int((LOSS_SECONDS + 0.4) * RATE), "click"))
    return played


LOSS_SECONDS = 0.5


def channel_samples(channel, events, length, frequency):
    """One channel's samples: a phase counter that skips or repeats at a drop, a repeat or a loss."""
    changes = {position: kind for c, position, kind in events if c == channel}
    samples = []
    tone_index = 0
    amplitude = AMPLITUDE
    omega = 2.0 * math.pi * frequency / RATE
    position = 0
    while position < length:
        kind = changes.get(position)
        if kind == "drop":
            tone_index += 1
        elif kind == "repeat":
            tone_index -= 1
        elif kind == "lost13":
            tone_index += 13
        elif kind == "gain":
            amplitude *= 10.0 ** (-1.0 / 20.0)   # 1 dB down from here on
        value = amplitude * math.sin(omega * tone_index)
        if kind == "loss":
            # The tone stops and an analogue loop's noise floor stays: about -80 dBFS.
            gap = int(LOSS_SECONDS * RATE)
            noise = random.Random(channel)
            samples += [noise.uniform(-3.0e-4, 3.0e-4) for _ in range(gap)]
            tone_index += gap
            position += gap
            continue
        if kind == "dropout":
            for _ in range(240):   # 5 ms of digital zero
                samples.append(0.0)
                tone_index += 1
            position += 240
            continue
        if kind == "click":
            value += 0.2
        if kind == "burst":
            for k in range(48):   # 1 ms off the tone
                samples.append(amplitude * math.sin(omega * tone_index) + (0.15 if k % 2 else -0.15))
                tone_index += 1
            position += 48
            continue
        samples.append(value)
        tone_index += 1
        position += 1
    return samples[:length]


def stream_bytes(length, frequency):
    events = glitches()
    channels = [channel_samples(c, events, length, frequency) for c in range(1, CHANNELS + 1)]
    frames = bytearray()
    for frame in zip(*channels):
        frames += struct.pack("<%df" % CHANNELS, *frame)
    return bytes(frames)


def analysed_events(cli, data):
    """The events of `analyze --detector model` on the same samples, as a 32-bit float WAV."""
    header = struct.pack("<4sI4s4sIHHIIHH4sI", b"RIFF", 36 + len(data), b"WAVE", b"fmt ", 16, 3, CHANNELS, RATE,
                         RATE * 4 * CHANNELS, 4 * CHANNELS, 32, b"data", len(data))
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "stream.wav")
        with open(path, "wb") as wav:
            wav.write(header + data)
        result = json.loads(subprocess.run([cli, "analyze", "--detector", "model", "--json", path],
                                           stdout=subprocess.PIPE, check=False).stdout)
    return [(c["channel"], e["type"], e["position"], e["size"] if "size" in e else None)
            for c in result["files"][0]["channels"] for e in c["events"]]


def run(cli, block_frames, data, length):
    process = subprocess.Popen([cli, "monitor", "--raw", "--rate", str(RATE), "--channels", str(CHANNELS), "--format", "f32", "--json", "-"],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, bufsize=0)
    lines = []

    def read():
        for line in process.stdout:
            lines.append((time.monotonic(), line))

    reader = threading.Thread(target=read)
    reader.start()
    bytes_per_frame = 4 * CHANNELS
    written = {}   # block end (frames) -> when it was written
    start = time.monotonic()
    for end in range(block_frames, length + block_frames, block_frames):
        end = min(end, length)
        due = start + end / RATE
        now = time.monotonic()
        if due > now:
            time.sleep(due - now)
        begin = (end - block_frames) if end % block_frames == 0 else end - end % block_frames
        process.stdin.write(data[begin * bytes_per_frame:end * bytes_per_frame])
        written[end] = time.monotonic()
    process.stdin.close()
    reader.join()
    process.wait()

    delays = []
    settled = []   # the events with their revisions applied
    for arrival, line in lines:
        event = json.loads(line)
        if event.get("type") == "summary":
            continue
        told = (event["channel"], event["type"], event["position"], event["size"])
        if event.get("withdrawn"):
            # An event told early that its settled stretch took back.
            print("    withdrawn: %s" % (told,))
            if told in settled:
                settled.remove(told)
            continue
        if event.get("revision"):
            # The settled form of an event timed when it was told: it takes the place of
            # the nearest one told on its channel.
            same = [i for i, e in enumerate(settled) if e[0] == told[0]]
            if same:
                settled[min(same, key=lambda i: abs(settled[i][2] - told[2]))] = told
            continue
        settled.append(told)
        last = event["position"] + max(1, event["length"]) - 1
        block_end = min(length, (last // block_frames + 1) * block_frames)
        delays.append((event["type"], event["channel"], event["position"], 1000.0 * (arrival - written[block_end])))
    return delays, settled


def differences(told, analysed):
    """The events only one side has: same channel, type, position and size to 0.01."""
    key = lambda e: (e[0], e[1], e[2], round(e[3], 2))
    told_keys, analysed_keys = [key(e) for e in told], [key(e) for e in analysed]
    only_told = [k for k in told_keys if k not in analysed_keys]
    only_analysed = [k for k in analysed_keys if k not in told_keys]
    return only_told, only_analysed


def main():
    arguments = sys.argv[1:]
    if not arguments:
        sys.exit(__doc__)
    cli = arguments.pop(0)
    frequencies = [997.0]
    if "--frequency" in arguments:
        at = arguments.index("--frequency")
        frequencies = [float(f) for f in arguments[at + 1].split(",")]
        del arguments[at:at + 2]
    sizes = [int(a) for a in arguments] or [64, 1024, 4800]
    length = glitches()[-1][1] + int(TAIL_SECONDS * RATE)
    for frequency in frequencies:
        data = stream_bytes(length, frequency)
        analysed = analysed_events(cli, data)
        print("%g Hz: analyze --detector model finds %d events" % (frequency, len(analysed)))
        for size in sizes:
            delays, settled = run(cli, size, data, length)
            values = [d for *_, d in delays]
            detail = ", ".join("%s@%d %.0f" % (kind, position, d) for kind, _, position, d in delays)
            if values:
                print("  %g Hz, blocks of %5d frames (%5.1f ms): %d events, delay median %6.1f ms, max %6.1f ms  [%s]"
                      % (frequency, size, 1000.0 * size / RATE, len(values), statistics.median(values), max(values), detail))
            else:
                print("  %g Hz, blocks of %5d frames: no events" % (frequency, size))
            only_told, only_analysed = differences(settled, analysed)
            if only_told or only_analysed:
                print("    not as analysed: monitor only %s; analyze only %s" % (only_told, only_analysed))
            sys.stdout.flush()


if __name__ == "__main__":
    main()

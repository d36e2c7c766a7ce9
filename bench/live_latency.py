#!/usr/bin/env python3
"""How soon `korvex-cli monitor -` tells each glitch of a live stream.

Plays a 48 kHz stereo 997 Hz tone with glitches at known positions into `monitor --raw --json -`
through a pipe paced like a sound device: each block of frames is written when its last frame
would have been recorded. Each event line is timed when it arrives; its delay is counted from
the write of the block that holds the event's last sample. Prints, for each block size, each
event's delay and the median and maximum over all events.

Usage: bench/live_latency.py KORVEX-CLI [BLOCK-FRAMES ...]   (default block sizes 64 1024 4800)
"""
import json
import math
import statistics
import struct
import subprocess
import sys
import threading
import time

RATE = 48000
FREQUENCY = 997.0
AMPLITUDE = 0.5
CHANNELS = 2
TAIL_SECONDS = 6.0   # tone after the last glitch: an event held for seconds is still timed


def glitches():
    """(channel, position in the played stream, what is done there): one every 1.5 s from 3 s;
    the last one a step of the level, 1 dB down."""
    kinds = ["drop", "repeat", "click", "lost13", "dropout", "burst", "click", "drop", "gain"]
    return [(1 + i % CHANNELS, int((3.0 + 1.5 * i) * RATE), kind) for i, kind in enumerate(kinds)]


def channel_samples(channel, events, length):
    """One channel's samples: a phase counter that skips or repeats at a drop, a repeat or a loss."""
    changes = {position: kind for c, position, kind in events if c == channel}
    samples = []
    tone_index = 0
    amplitude = AMPLITUDE
    omega = 2.0 * math.pi * FREQUENCY / RATE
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


def stream_bytes(length):
    events = glitches()
    channels = [channel_samples(c, events, length) for c in range(1, CHANNELS + 1)]
    frames = bytearray()
    for frame in zip(*channels):
        frames += struct.pack("<%df" % CHANNELS, *frame)
    return bytes(frames)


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
    for arrival, line in lines:
        event = json.loads(line)
        if event.get("type") == "summary" or event.get("revision"):
            continue   # a revision is the settled form of an event timed when it was told
        last = event["position"] + max(1, event["length"]) - 1
        block_end = min(length, (last // block_frames + 1) * block_frames)
        delays.append((event["type"], event["channel"], event["position"], 1000.0 * (arrival - written[block_end])))
    return delays


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    cli = sys.argv[1]
    sizes = [int(a) for a in sys.argv[2:]] or [64, 1024, 4800]
    length = glitches()[-1][1] + int(TAIL_SECONDS * RATE)
    data = stream_bytes(length)
    expected = len(glitches())
    for size in sizes:
        delays = run(cli, size, data, length)
        values = [d for *_, d in delays]
        detail = ", ".join("%s@%d %.0f" % (kind, position, d) for kind, _, position, d in delays)
        if values:
            print("blocks of %5d frames (%5.1f ms): %d/%d events, delay median %6.1f ms, max %6.1f ms  [%s]"
                  % (size, 1000.0 * size / RATE, len(values), expected, statistics.median(values), max(values), detail))
        else:
            print("blocks of %5d frames: no events" % size)
        sys.stdout.flush()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""The GStreamer player's media path beside GStreamer's own tool, in one run.

Makes three 30 s songs with gst-launch-1.0 (audiotestsrc into WAV, Ogg Vorbis and
FLAC), then plays each into a WAV file, again and again, alternating between
  - the player: bench's orvo_media_parity (one GStreamer::Player, Output::wavFile);
  - gst-launch-1.0 on the same playbin (audio only, software volume) and the same
    output chain (audioconvert ! audioresample ! 16-bit stereo 44.1 kHz), ending in
    wavenc ! filesink where the player ends in its appsink and WAV writer.
Each round runs the two in an order that alternates, so that both meet the same
machine. Prints, per song, the median wall time, CPU time (user + system, the
process and its threads) and peak RSS of each, and the ratios: player / gst-launch.

    bench/media_parity.py [--binary PATH] [--rounds N] [--seconds S] [--cpus 13,14]
                          [--json OUT.json]

--cpus pins both to the same cores (taskset).
The exit status is 1 when a target is missed: wall and CPU time at most 1.05x,
peak RSS at most 2 MiB above gst-launch's (the WAV song; the others are printed).
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

CAPS = "audio/x-raw,format=S16LE,layout=interleaved,rate=44100,channels=2"
# playbin's flags as the player sets them: audio (0x02) and soft volume (0x10).
FLAGS = "0x12"
ENCODERS = {
    "wav": "wavenc",
    "ogg": "audioconvert ! vorbisenc ! oggmux",
    "flac": "audioconvert ! flacenc",
}
TIME = "/usr/bin/time"  # GNU time, for the peak RSS
TARGET_TIME = 1.05
TARGET_RSS_KIB = 2 * 1024


def make_songs(directory, seconds):
    songs = {}
    # 44.1 kHz, 1,024 samples a buffer: as many buffers as the seconds take.
    buffers = (seconds * 44100 + 1023) // 1024
    for kind, encoder in ENCODERS.items():
        path = os.path.join(directory, f"song.{kind}")
        command = (f"gst-launch-1.0 -q audiotestsrc num-buffers={buffers} samplesperbuffer=1024 "
                   f"wave=sine freq=440 ! audio/x-raw,rate=44100,channels=2 ! {encoder} ! "
                   f"filesink location={path}")
        subprocess.run(command.split(), check=True)
        songs[kind] = path
    return songs


def spawn(command):
    """Wall seconds and the rusage of one run of `command`."""
    actions = [(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)]
    start = time.perf_counter()
    pid = os.posix_spawnp(command[0], command, os.environ, file_actions=actions)
    _, status, usage = os.wait4(pid, 0)
    wall = time.perf_counter() - start
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        sys.exit(f"failed ({code}): {' '.join(command)}")
    return wall, usage


def measure(command, scratch):
    """Wall seconds, CPU seconds (user + system) and peak RSS (KiB) of `command`.

    Times come from a run of its own. The peak RSS comes from a second run under
    GNU time: a child's ru_maxrss also counts the pages of whoever forked or
    spawned it before the exec (this interpreter), and GNU time's child starts
    from GNU time's few pages."""
    wall, usage = spawn(command)
    spawn([TIME, "-f", "%M", "-o", scratch] + command)
    with open(scratch) as f:
        rss = int(f.read().split()[-1])
    return wall, usage.ru_utime + usage.ru_stime, rss


def gst_launch(song, out):
    sink = f"audioconvert ! audioresample ! {CAPS} ! wavenc ! filesink location={out}"
    return ["gst-launch-1.0", "-q", "playbin", f"uri=file://{song}", f"flags={FLAGS}",
            f"audio-sink={sink}"]


def pinned(command, cpus):
    return (["taskset", "-c", cpus] if cpus else []) + command


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", default=os.path.join(
        here, "..", "build", "release", "bench", "orvo_media_parity"))
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--seconds", type=int, default=30)
    parser.add_argument("--cpus", default="")
    parser.add_argument("--json")
    args = parser.parse_args()
    if not os.access(args.binary, os.X_OK):
        sys.exit(f"no player binary at {args.binary} (build the release preset with GStreamer)")
    if not shutil.which("gst-launch-1.0"):
        sys.exit("gst-launch-1.0 is missing (gstreamer1.0-tools)")
    if not os.access(TIME, os.X_OK):
        sys.exit(f"{TIME} is missing (the time package)")

    results = {}
    with tempfile.TemporaryDirectory() as tmp:
        songs = make_songs(tmp, args.seconds)
        out = os.path.join(tmp, "out.wav")
        scratch = os.path.join(tmp, "rss")
        commands = {kind: {"player": pinned([args.binary, out, song], args.cpus),
                           "gst-launch": pinned(gst_launch(song, out), args.cpus)}
                    for kind, song in songs.items()}
        # One warm-up each: the page cache and GStreamer's registry.
        for pair in commands.values():
            for command in pair.values():
                measure(command, scratch)
        samples = {kind: {"player": [], "gst-launch": []} for kind in songs}
        for round_ in range(args.rounds):
            for kind, pair in commands.items():
                order = ["player", "gst-launch"] if round_ % 2 == 0 else ["gst-launch", "player"]
                for who in order:
                    samples[kind][who].append(measure(pair[who], scratch))
        for kind, by in samples.items():
            results[kind] = {who: {"wall_s": statistics.median(s[0] for s in runs),
                                   "cpu_s": statistics.median(s[1] for s in runs),
                                   "peak_rss_kib": statistics.median(s[2] for s in runs)}
                             for who, runs in by.items()}

    print(f"{args.rounds} rounds, interleaved, {args.seconds} s songs"
          + (f", pinned to CPUs {args.cpus}" if args.cpus else "") + "; medians")
    print("| song | player wall ms | gst-launch wall ms | wall ratio | player CPU ms "
          "| gst-launch CPU ms | CPU ratio | player peak RSS MiB | gst-launch MiB | difference MiB |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    status = 0
    for kind, r in results.items():
        p, g = r["player"], r["gst-launch"]
        wall, cpu = p["wall_s"] / g["wall_s"], p["cpu_s"] / g["cpu_s"]
        rss = p["peak_rss_kib"] - g["peak_rss_kib"]
        r["ratios"] = {"wall": wall, "cpu": cpu, "peak_rss_kib_above": rss}
        print(f"| {kind} | {p['wall_s'] * 1e3:.1f} | {g['wall_s'] * 1e3:.1f} | {wall:.2f} "
              f"| {p['cpu_s'] * 1e3:.1f} | {g['cpu_s'] * 1e3:.1f} | {cpu:.2f} "
              f"| {p['peak_rss_kib'] / 1024:.1f} "
              f"| {g['peak_rss_kib'] / 1024:.1f} | {rss / 1024:+.1f} |")
        if kind == "wav" and (wall > TARGET_TIME or cpu > TARGET_TIME or rss > TARGET_RSS_KIB):
            status = 1
    print(f"target (WAV song): wall and CPU at most {TARGET_TIME}x, peak RSS at most "
          f"{TARGET_RSS_KIB // 1024} MiB above: {'met' if status == 0 else 'not met'}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=2)
    return status


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Outside check of the start-up benchmark: each program started as a whole
process by this script, timed from just before its start to its first
swapped frame, with nothing of the benchmark's own code in the way.

    bench/startup_outside.py BUILD VOLUME [ROUNDS] [KAVREL...]

BUILD is the build directory, VOLUME the default volume (256^3, 8 bits; make
it with BUILD/foot_phantom) or a NIfTI file (.nii; the CT volume, made with
BUILD/bench/ct_phantom), ROUNDS the rounds (default 9).  The plain program
is plain_volume_start for the default volume, plain_format_start for a
NIfTI file.  Every further
argument is another kavrel binary to time in the same rounds (an older build,
say).  Uses the X display in DISPLAY.

The end of kavrel's first frame is seen as the benchmark sees it: its input
recording (CAVE_RECORD) reaching the header and one frame record.  The plain
program writes a marker byte after its swap.  Files are polled every
millisecond; each round runs the programs in a rotated order, so that none
always follows the same one, and waits 0.3 s after each run for the ended
processes to leave the machine.  Prints every run and the medians.
"""
import os
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import time

HEADER_BYTES = 32  # the recording's header; its fourth word is a record's size
TIMEOUT = 30.0


def size(path):
    try:
        return os.stat(path).st_size
    except OSError:
        return 0


def first_record_bytes(path):
    """Bytes of the header and one record, once the header is there."""
    if size(path) < HEADER_BYTES:
        return None
    with open(path, "rb") as f:
        header = f.read(HEADER_BYTES)
    return HEADER_BYTES + struct.unpack_from("<I", header, 12)[0]


def seconds_to(argv, path, needed, extra_env):
    """Seconds from the start of argv until path holds needed() bytes."""
    if os.path.exists(path):
        os.unlink(path)
    env = dict(os.environ)
    env.update(extra_env)
    start = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    seconds = None
    while time.monotonic() - start < TIMEOUT:
        want = needed()
        if want and size(path) >= want:
            seconds = time.monotonic() - start
            break
        if proc.poll() is not None:
            break
        time.sleep(0.001)
    proc.send_signal(signal.SIGTERM)
    proc.wait(10)
    time.sleep(0.3)
    return seconds


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    build, volume = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 9
    kavrels = [build + "/kavrel"] + sys.argv[4:]
    config = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "app", "room.config")
    work = tempfile.mkdtemp(prefix="kavrel-outside-")
    record, marker = work + "/frames", work + "/swapped"

    format_file = volume.endswith(".nii")
    plain_name = "plain_format_start" if format_file else "plain_volume_start"
    plain_argv = [build + "/bench/" + plain_name, volume] + ([] if format_file else ["256"]) + [marker]
    raw_sizes = [] if format_file else ["256", "256", "256", "8"]

    def plain():
        return seconds_to(plain_argv, marker, lambda: 1, {})

    def kavrel(binary):
        argv = [binary, "-caveconfig", config, volume] + raw_sizes
        return lambda: seconds_to(argv, record, lambda: first_record_bytes(record), {"CAVE_RECORD": record})

    programs = [(plain_name, plain)] + [(k, kavrel(k)) for k in kavrels]
    times = {name: [] for name, _ in programs}
    for r in range(rounds):
        for name, run in programs[r % len(programs):] + programs[:r % len(programs)]:
            times[name].append(run())
    for path in (record, marker):
        if os.path.exists(path):
            os.unlink(path)
    os.rmdir(work)
    base = None
    for name, _ in programs:
        done = [t for t in times[name] if t]
        shown = " ".join("%.0f" % (t * 1000) if t else "failed" for t in times[name])
        if not done:
            print("%s: no run reached its first frame (%s)" % (name, shown))
            continue
        median = statistics.median(done)
        base = base or median
        print("%s: median %.0f ms, ratio %.2f (runs: %s ms)" % (name, median * 1000, median / base, shown))


if __name__ == "__main__":
    main()

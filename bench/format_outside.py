#!/usr/bin/env python3
"""Outside checks of the format-file benchmarks: kavrel run whole on a
NIfTI file, watched only through what any program can see of another.

    bench/format_outside.py BUILD VOLUME.nii fps [SECONDS] [ROUNDS]
    bench/format_outside.py BUILD VOLUME.nii memory [ROUNDS]

fps: kavrel in a 1024x768 simulator window; its frames are counted from the
size of its input recording (CAVE_RECORD: a header, then one record per
swapped frame), polled every millisecond against this script's own clock,
over SECONDS (default 6) from the twentieth frame on, once the colours of a
512^3 volume are baked.  Prints the frames per second of each round.

memory: each program (kavrel until its twentieth frame, plain_format_start
until its first) runs in a memory cgroup of its own, made below this
script's own cgroup (cgroup v1, /sys/fs/cgroup/memory) and removed after
the run; the cgroup's memory.max_usage_in_bytes is its peak.  The cgroup
counts the page cache of what the program reads: the file's pages are
dropped from the cache before each run, so each run reads the file and is
charged for its 256 MiB.  Needs root.  Prints each run's peak.

Uses the X display in DISPLAY.  Make VOLUME.nii with BUILD/bench/ct_phantom.
"""
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

from startup_outside import first_record_bytes, size

ROOM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "app", "room.config")
WARM_UP_FRAMES = 20
TIMEOUT = 120.0
CGROUP_ROOT = "/sys/fs/cgroup/memory"


def kavrel_argv(build, volume, window=None):
    argv = [build + "/kavrel", "-caveconfig", ROOM]
    if window:
        argv += ["-walldisplay", "simulator - window %s+0+0" % window]
    return argv + [volume]


def recorded_frames(path):
    """Frames the recording holds, -1 before its header."""
    whole = first_record_bytes(path)
    if not whole:
        return -1
    record = whole - 32
    return (size(path) - 32) // record


def start(argv, env=None, preexec=None):
    full = dict(os.environ)
    full.update(env or {})
    return subprocess.Popen(argv, env=full, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True, preexec_fn=preexec)


def stop(proc):
    try:
        os.killpg(proc.pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    proc.wait(10)


def wait_for(condition, proc):
    """Polls every millisecond; False when the program ends or time runs out."""
    begin = time.monotonic()
    while time.monotonic() - begin < TIMEOUT:
        if condition():
            return True
        if proc.poll() is not None:
            return False
        time.sleep(0.001)
    return False


def fps_round(build, volume, seconds, work):
    record = work + "/frames"
    proc = start(kavrel_argv(build, volume, "1024x768"), {"CAVE_RECORD": record})
    rate = None
    if wait_for(lambda: recorded_frames(record) >= WARM_UP_FRAMES, proc):
        first, begin = recorded_frames(record), time.monotonic()
        if wait_for(lambda: time.monotonic() - begin >= seconds, proc):
            rate = (recorded_frames(record) - first) / (time.monotonic() - begin)
    stop(proc)
    os.unlink(record)
    return rate


def own_memory_cgroup():
    with open("/proc/self/cgroup") as f:
        for line in f:
            _, controllers, path = line.rstrip("\n").split(":", 2)
            if "memory" in controllers.split(","):
                return CGROUP_ROOT + path
    sys.exit("no memory cgroup (cgroup v1) for this process")


def drop_from_cache(path):
    fd = os.open(path, os.O_RDONLY)
    os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    os.close(fd)


def peak_in_cgroup(argv, env, done):
    """The cgroup's peak usage while argv runs until done() holds."""
    group = os.path.join(own_memory_cgroup(), "kavrel-outside-%d" % os.getpid())
    os.mkdir(group)
    try:
        def join():
            with open(group + "/cgroup.procs", "w") as f:
                f.write(str(os.getpid()))
        proc = start(argv, env, join)
        reached = wait_for(done, proc)
        with open(group + "/memory.max_usage_in_bytes") as f:
            peak = int(f.read())
        stop(proc)
        while open(group + "/cgroup.procs").read().strip():
            time.sleep(0.01)
    finally:
        os.rmdir(group)
    return peak if reached else None


def memory_round(build, volume, work):
    record, marker = work + "/frames", work + "/swapped"
    peaks = {}
    drop_from_cache(volume)
    peaks["plain_format_start"] = peak_in_cgroup(
        [build + "/bench/plain_format_start", volume, marker], {}, lambda: size(marker) >= 1)
    drop_from_cache(volume)
    peaks["kavrel"] = peak_in_cgroup(kavrel_argv(build, volume), {"CAVE_RECORD": record},
                                     lambda: recorded_frames(record) >= WARM_UP_FRAMES)
    for path in (record, marker):
        if os.path.exists(path):
            os.unlink(path)
    return peaks


def main():
    if len(sys.argv) < 4 or sys.argv[3] not in ("fps", "memory"):
        sys.exit(__doc__)
    build, volume, what = sys.argv[1], os.path.abspath(sys.argv[2]), sys.argv[3]
    work = tempfile.mkdtemp(prefix="kavrel-outside-")
    try:
        if what == "fps":
            seconds = float(sys.argv[4]) if len(sys.argv) > 4 else 6.0
            rounds = int(sys.argv[5]) if len(sys.argv) > 5 else 3
            rates = [fps_round(build, volume, seconds, work) for _ in range(rounds)]
            shown = " ".join("%.1f" % r if r else "failed" for r in rates)
            done = [r for r in rates if r]
            print("kavrel: median %.1f frames per second (runs: %s)" % (statistics.median(done) if done else 0, shown))
        else:
            rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 3
            runs = [memory_round(build, volume, work) for _ in range(rounds)]
            mib = 1024.0 * 1024.0
            for name in ("plain_format_start", "kavrel"):
                peaks = [r[name] for r in runs]
                shown = " ".join("%.0f" % (p / mib) if p else "failed" for p in peaks)
                done = [p for p in peaks if p]
                print("%s: median peak %.0f MiB (runs: %s MiB)" %
                      (name, statistics.median(done) / mib if done else 0, shown))
    finally:
        os.rmdir(work)


if __name__ == "__main__":
    main()

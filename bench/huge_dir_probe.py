#!/usr/bin/env python3
"""Peak memory of the helper while the command line lists a huge directory.

Makes a directory of N empty files (default 500,000), then runs `peekfs ls`,
`peekfs ls -l` and `peekfs find` on it with the helper started through this
script (`--via`), which samples the helper's VmHWM from /proc until it ends.
Reports, per command: the entries shown, the wall time, and the helper's
peak resident size (VmHWM). The goal is a helper under 96 MiB for any
directory: the command line lists a huge directory in pages.

Usage: bench/huge_dir_probe.py [--entries N] [--peekfs PATH] [--helper PATH]
(defaults: build/release/peekfs and build/release/peekfs-helper)
Data goes to PEEKFS_BENCH_DIR, else /var/tmp, and is removed at exit.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

MIB = 1 << 20
GOAL_MIB = 96


def vm_hwm_kib(pid):
    """VmHWM of `pid` in KiB, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except (FileNotFoundError, ProcessLookupError):
        return None
    return None


def wrap(helper, report):
    """The --via side: runs the helper on this process's stdin/stdout and
    writes its peak resident size (KiB) to `report` when it ends."""
    child = subprocess.Popen([helper])
    peak = 0
    done = threading.Event()

    def sample():
        nonlocal peak
        while not done.is_set():
            kib = vm_hwm_kib(child.pid)
            if kib is not None:
                peak = max(peak, kib)
            time.sleep(0.005)

    sampler = threading.Thread(target=sample)
    sampler.start()
    # wait4 gives the child's own maximum resident size too: the peak even if
    # it came between the last sample and the end.
    _, status, usage = os.wait4(child.pid, 0)
    done.set()
    sampler.join()
    peak = max(peak, usage.ru_maxrss)
    with open(report, "w") as f:
        f.write(str(peak))
    return os.waitstatus_to_exitcode(status)


def make_entries(directory, count):
    """`count` empty files: a few files and hard links to them, which is
    fast (a file takes at most 65,000 links on ext4)."""
    first = None
    for i in range(count):
        name = os.path.join(directory, f"entry-{i:07d}")
        if i % 60000 == 0:
            first = name
            open(first, "w").close()
        else:
            os.link(first, name)


def measure(peekfs, helper, directory, words, report):
    via = f"{sys.executable} {os.path.abspath(__file__)} --wrap {helper} {report}"
    start = time.monotonic()
    run = subprocess.run([peekfs, "--via", via] + words, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, check=False)
    wall = time.monotonic() - start
    lines = run.stdout.count(b"\n")
    with open(report) as f:
        peak_kib = int(f.read())
    return run.returncode, run.stderr.decode(errors="replace"), lines, wall, peak_kib


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--wrap":
        sys.exit(wrap(sys.argv[2], sys.argv[3]))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--entries", type=int, default=500_000)
    parser.add_argument("--peekfs", default="build/release/peekfs")
    parser.add_argument("--helper", default="build/release/peekfs-helper")
    args = parser.parse_args()
    peekfs, helper = os.path.abspath(args.peekfs), os.path.abspath(args.helper)
    base = tempfile.mkdtemp(prefix="peekfs-huge-",
                            dir=os.environ.get("PEEKFS_BENCH_DIR", "/var/tmp"))
    try:
        directory = os.path.join(base, "huge")
        os.mkdir(directory)
        start = time.monotonic()
        make_entries(directory, args.entries)
        print(f"{args.entries} entries made in {time.monotonic() - start:.1f} s")
        report = os.path.join(base, "peak")
        worst = 0
        for words, expected in ((["ls", directory], args.entries),
                                (["ls", "-l", directory], args.entries + 1),  # and "total"
                                (["find", directory], args.entries + 1)):
            code, err, lines, wall, peak_kib = measure(peekfs, helper, directory, words, report)
            worst = max(worst, peak_kib)
            shown = " ".join(words[:-1])
            status = "ok" if code == 0 and lines == expected else f"FAILED (exit {code}) {err}"
            print(f"peekfs {shown:<6}  {lines:>8} lines  {wall:6.1f} s  "
                  f"helper VmHWM {peak_kib / 1024:6.1f} MiB  {status}")
        verdict = "within" if worst < GOAL_MIB * 1024 else "OVER"
        print(f"helper peak {worst / 1024:.1f} MiB: {verdict} the goal of {GOAL_MIB} MiB")
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()

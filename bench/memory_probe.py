#!/usr/bin/env python3
"""Memory of the helper under a client that stops reading, and after it.

Starts peekfs-helper, opens a large file and sends a full window of 16 MiB
READs (and then LISTs of a large directory) without reading any reply, so
replies pile up inside the helper. It samples VmRSS/VmHWM from /proc while the
client stalls, then drains the replies and reports the resident size one
second after the last one.

Usage: bench/memory_probe.py [HELPER] (default build/release/peekfs-helper)
"""
import json
import os
import struct
import subprocess
import sys
import tempfile
import time

MIB = 1 << 20
ROUTE = {"node": "n", "environment": "e", "target": "docker", "container": "c"}


def frame(request_id, opcode, body):
    data = body if isinstance(body, bytes) else json.dumps(body).encode()
    return struct.pack(">IQB", len(data), request_id, opcode) + data


def read_exact(stream, n):
    buf = b""
    while len(buf) < n:
        chunk = stream.read(n - len(buf))
        if not chunk:
            raise EOFError("helper closed its output")
        buf += chunk
    return buf


def read_frame(stream):
    length, request_id, opcode = struct.unpack(">IQB", read_exact(stream, 13))
    return request_id, opcode, read_exact(stream, length)


def memory(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                fields[key] = int(value.split()[0]) / 1024  # MiB
    return fields


def stall_and_drain(helper, name, requests, settle=3.0):
    """Sends `requests` without reading, samples memory, then drains."""
    for r in requests:
        helper.stdin.write(r)
    helper.stdin.flush()
    peak = 0.0
    deadline = time.monotonic() + settle
    while time.monotonic() < deadline:
        peak = max(peak, memory(helper.pid)["VmRSS"])
        time.sleep(0.05)
    stalled = memory(helper.pid)
    for _ in requests:
        read_frame(helper.stdout)
    time.sleep(1.0)
    idle = memory(helper.pid)
    print(f"{name:34s} stalled RSS {stalled['VmRSS']:7.1f} MiB (max sampled {peak:7.1f}),"
          f" HWM {stalled['VmHWM']:7.1f} MiB; 1 s after the last reply RSS {idle['VmRSS']:6.1f} MiB")


def main():
    helper_path = sys.argv[1] if len(sys.argv) > 1 else "build/release/peekfs-helper"
    data_dir = tempfile.mkdtemp(prefix="peekfs-mem-", dir="/var/tmp")
    big = os.path.join(data_dir, "big")
    with open(big, "wb") as f:
        f.truncate(64 * 16 * MIB)  # sparse: reads are real, the disk stays empty
    wide = os.path.join(data_dir, "wide")
    os.mkdir(wide)
    for i in range(20000):
        open(os.path.join(wide, f"entry-with-a-longish-name-{i:06d}"), "w").close()
    helper = subprocess.Popen([helper_path], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        helper.stdin.write(frame(1, 1, {"protocol_version": 1, "max_in_flight": 64, "max_frame_bytes": 16777224}))
        helper.stdin.write(frame(2, 3, dict(ROUTE, path=big)))
        helper.stdin.flush()
        read_frame(helper.stdout)
        handle = json.loads(read_frame(helper.stdout)[2])["handle"]
        print(f"{'start':34s} RSS {memory(helper.pid)['VmRSS']:.1f} MiB")
        reads = [frame(100 + i, 5, dict(ROUTE, handle=handle, offset=i * 16 * MIB, length=16 * MIB))
                 for i in range(64)]
        stall_and_drain(helper, "64 READs of 16 MiB", reads)
        lists = [frame(200 + i, 9, dict(ROUTE, paths=[wide] * 64)) for i in range(64)]
        stall_and_drain(helper, "64 LISTs of 64 x 20,000 entries", lists, settle=6.0)
        helper.stdin.close()
        helper.wait(timeout=30)
    finally:
        if helper.poll() is None:
            helper.kill()
        subprocess.run(["rm", "-rf", data_dir])


if __name__ == "__main__":
    main()

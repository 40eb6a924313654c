#!/usr/bin/env python3
"""Writes the seed corpora in fuzz/seeds/<target>/: a few valid sessions and
reply streams from which the fuzzers start. Run it from anywhere; it
rewrites the seed files."""
import json
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = "/tmp/peekfs-session-fuzz"  # the session target's fixture tree
ROUTE = {"node": "n", "environment": "e", "target": "docker", "container": "c"}


def frame(rid, op, body=b""):
    if isinstance(body, (dict, list)):
        body = json.dumps(body, separators=(",", ":")).encode()
    return struct.pack(">IQB", len(body), rid, op) + body


def req(**members):
    return {**ROUTE, **members}


HELLO = frame(1, 1, {"protocol_version": 1, "max_in_flight": 4, "max_frame_bytes": 16777224})


def write(target, name, data):
    d = os.path.join(HERE, "seeds", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def session_seeds():
    t = "session_fuzz"
    write(t, "ping_before_hello", frame(9, 14) + frame(10, 7, req(path=ROOT)) + HELLO)
    write(t, "stat_each_kind", HELLO + b"".join(
        frame(i + 2, 7, req(path=f"{ROOT}/{p}"))
        for i, p in enumerate(["a", "d", "link", "dangling", "loop", "missing", "a/x"])))
    write(t, "list_tree", HELLO + frame(2, 9, req(paths=[ROOT, f"{ROOT}/d", f"{ROOT}/d/sub"]))
          + frame(3, 9, req(paths=[f"{ROOT}/a"])) + frame(4, 9, req(paths=[])))
    write(t, "open_read_close", HELLO + frame(2, 3, req(path=f"{ROOT}/big"))
          + frame(3, 5, req(handle=1, offset=0, length=65536))
          + frame(4, 5, req(handle=1, offset=65536, length=65536))
          + frame(5, 11, req(handle=1)) + frame(6, 5, req(handle=1, offset=0, length=1)))
    write(t, "open_errors", HELLO + frame(2, 3, req(path=f"{ROOT}/d"))
          + frame(3, 3, req(path=f"{ROOT}/dangling")) + frame(4, 3, req(path=f"{ROOT}/link"))
          + frame(5, 5, {**req(handle=1, offset=0, length=5), "node": "other"})
          + frame(6, 11, req(handle=99)) + frame(7, 3, b"{not json"))
    hello_ext = frame(1, 1, {"protocol_version": 1, "max_in_flight": 4, "max_frame_bytes": 16777224,
                             "extensions": ["readlink", "list_pages", "stat_ids", "exact_bytes",
                                            "list_names", "change_time"]})
    write(t, "extensions", hello_ext + frame(2, 16, req(path=f"{ROOT}/link"))
          + frame(3, 16, req(path=f"{ROOT}/a")) + frame(4, 18, req(path=f"{ROOT}/d", cookie=""))
          + frame(5, 18, req(path=f"{ROOT}/d", cookie="x")) + frame(6, 7, req(path=f"{ROOT}/a"))
          + frame(7, 9, req(paths=[f"{ROOT}/d"])) + frame(8, 3, req(path=f"{ROOT}/a\udcff"))
          + frame(9, 20, req(paths=[ROOT, f"{ROOT}/d"])))
    write(t, "new_opcodes_unnegotiated", HELLO + frame(2, 16, req(path=f"{ROOT}/link"))
          + frame(3, 18, req(path=f"{ROOT}/d", cookie="")) + frame(4, 20, req(paths=[ROOT])))
    write(t, "hello_twice_and_torn", HELLO + HELLO.replace(b"\x01\x01{", b"\x02\x01{")
          + frame(3, 99, b"x") + frame(4, 2) + struct.pack(">IQB", 10, 5, 7) + b"{")


def reply(rid, op, body=b""):
    """A record of the client target: id, opcode, 2-byte length, payload."""
    if isinstance(body, (dict, list)):
        body = json.dumps(body, separators=(",", ":")).encode()
    return struct.pack(">BBH", rid, op, len(body)) + body


def data(rid, payload, eof):
    return reply(rid, 6, struct.pack(">IB3x", len(payload), eof) + payload)


HELLO_REPLY = reply(1, 2, {"max_frame_bytes": 16777224, "max_in_flight": 4, "protocol_version": 1})
ENTRY = {"mode": 0x1A4, "mtime_ns": 1, "name": "x", "size": 1, "type": "file"}
ERROR = {"errno": "ENOENT", "message": "lstat /b: no such file or directory"}
META = {"handle": 1, "mode": 0x1A4, "mtime_ns": 5, "size": 9}


def client_seeds():
    t = "client_reply_fuzz"
    write(t, "single_calls", bytes([0]) + HELLO_REPLY + reply(2, 15) + reply(3, 4, META)
          + data(4, b"0123456789", 0) + reply(5, 12, {"handle": 1}))
    write(t, "list", bytes([1]) + HELLO_REPLY
          + reply(2, 10, {"results": [{"entries": [ENTRY], "path": "/a"},
                                      {"entries": [], "path": "/b"}]}))
    write(t, "list_each_retries", bytes([2]) + HELLO_REPLY + reply(2, 13, ERROR)
          + reply(3, 10, {"results": [{"entries": [ENTRY], "path": "/a"}]})
          + reply(4, 13, ERROR) + reply(5, 10, {"results": []}))
    write(t, "stat_each", bytes([3]) + HELLO_REPLY
          + reply(4, 8, {"mode": 0x800001ED, "mtime_ns": -1, "size": 0, "type": "directory"})
          + reply(2, 13, ERROR) + reply(3, 6, b"\0\0\0\0\1\0\0\0"))
    names = [{"name": "d", "type": "directory"}, {"name": "x", "type": "file"}]
    write(t, "list_names", bytes([5])
          + reply(1, 2, {"extensions": ["list_names"], "max_frame_bytes": 16777224,
                         "max_in_flight": 4, "protocol_version": 1})
          + reply(2, 21, {"results": [{"entries": names, "path": p} for p in ("/a", "/b", "/c")]}))
    read_file = (HELLO_REPLY + reply(2, 4, META)
                 + data(3, b"abcd", 0) + data(5, b"i", 1) + data(4, b"efgh", 0)
                 + reply(6, 12, {"handle": 1}))
    write(t, "read_file", bytes([4]) + read_file)
    write(t, "read_file_behind", bytes([6]) + read_file)


def codec_seeds():
    write("frame_read_fuzz", "frames", HELLO + frame(2, 14) + frame(3, 6, b"\0\0\0\1\1\0\0\0x"))
    write("frame_read_fuzz", "torn", frame(1, 7, b"{}")[:-1])
    write("frame_read_fuzz", "over_limit", struct.pack(">IQB", 16777225, 1, 5))
    t = "json_decode_fuzz"
    write(t, "hello", b'{"protocol_version":1,"max_in_flight":64,"max_frame_bytes":16777224}')
    write(t, "read", json.dumps(req(handle=3, offset=1 << 40, length=16777216)).encode())
    write(t, "list", json.dumps({**req(paths=["/", "/\u00e9\ud83d\ude00", "a\"b\\c\n"]),
                                 "NODE": "dup", "extra": [1, {"x": None}, True, -1.5e3]}).encode())
    write(t, "list_reply", json.dumps({"results": [{"path": "/", "entries": [ENTRY, ENTRY]}]}).encode())


session_seeds()
client_seeds()
codec_seeds()

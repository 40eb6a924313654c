#!/usr/bin/env bash
# Ordinary tools through `peekfs mount` against the same tools through sshfs
# (OpenSSH's sftp-server on a pipe pair, no network, no encryption) and on
# the local disk, with hyperfine. Both mounts are made afresh before every
# timed run, so every run starts with cold client caches (the data itself is
# in the page cache on the serving side). Prints medians of at least 5 runs.
#
# Usage: bench/mount_bench.sh [BUILD_DIR] [RUNS]   (defaults: build/release, 5)
# Needs root or fusermount3, hyperfine, python3; sshfs and
# /usr/lib/openssh/sftp-server for the sshfs column (skipped without them).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
runs=${2:-5}
peekfs=$(realpath "$build/peekfs")
[ -x "$peekfs" ] || { echo "no $build/peekfs: build first (cmake --workflow --preset release)" >&2; exit 1; }
"$peekfs" help mount >/dev/null 2>&1 || { echo "$peekfs has no mount (built without libfuse3)" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "hyperfine is missing: apt-get install -y hyperfine" >&2; exit 1; }
sftp_server=/usr/lib/openssh/sftp-server
have_sshfs=1
if ! command -v sshfs >/dev/null || [ ! -x "$sftp_server" ]; then
  have_sshfs=0
  echo "sshfs or $sftp_server missing (apt-get install -y sshfs openssh-sftp-server): no sshfs column" >&2
fi

work=$(mktemp -d /tmp/peekfs-mount-bench-XXXXXX)
data=$work/data
mkdir -p "$data" "$work/peekfs" "$work/listahead" "$work/sshfs" "$work/json"
cleanup() {
  for m in peekfs listahead sshfs; do
    mountpoint -q "$work/$m" && fusermount3 -u "$work/$m" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

echo "generating data in $data" >&2
head -c $((1 << 30)) /dev/urandom >"$data/big"
# 10 x 100 directories of 100 empty files: 100000 files, 1010 directories.
for a in $(seq 1 10); do
  for b in $(seq 1 100); do
    mkdir -p "$data/tree/a$a/b$b"
    (cd "$data/tree/a$a/b$b" && seq -f 'f%g' 1 100 | xargs touch)
  done
done
# 10000 small files of a few lines in 100 directories; one line in ten matches.
python3 - "$data/small" <<'PY'
import os, sys
root = sys.argv[1]
for d in range(100):
    os.makedirs(f"{root}/d{d}", exist_ok=True)
    for f in range(100):
        with open(f"{root}/d{d}/f{f}.txt", "w") as out:
            for line in range(20):
                word = "needle" if (d * 100 + f + line) % 200 == 0 else "hay"
                out.write(f"line {line} of file {f} in {d}: {word} {'x' * 40}\n")
PY
sync

# (Re)mount scripts, run by hyperfine before each timed run. Each returns
# once its file system has answered (mountpoint -q asks for the root's
# attributes), so that no column's timed run includes the start-up.
cat >"$work/remount-peekfs" <<SH
#!/bin/sh
mountpoint -q "$work/peekfs" && fusermount3 -u "$work/peekfs"
"$peekfs" mount "$data" "$work/peekfs" && mountpoint -q "$work/peekfs"
SH
cat >"$work/remount-listahead" <<SH
#!/bin/sh
mountpoint -q "$work/listahead" && fusermount3 -u "$work/listahead"
"$peekfs" mount -o list_ahead "$data" "$work/listahead" && mountpoint -q "$work/listahead"
SH
cat >"$work/remount-sshfs" <<SH
#!/bin/sh
mountpoint -q "$work/sshfs" && fusermount3 -u "$work/sshfs"
rm -f "$work/fifo" && mkfifo "$work/fifo"
("$sftp_server" <"$work/fifo" | sshfs -f -o passive,ro localhost:"$data" "$work/sshfs" >"$work/fifo") </dev/null 2>/dev/null &
for i in \$(seq 1 1000); do mountpoint -q "$work/sshfs" && exit 0; sleep 0.01; done
echo "sshfs did not mount" >&2; exit 1
SH
chmod +x "$work"/remount-*

# One hyperfine run per workload: the same command on every column.
workload() {
  local name=$1 cmd=$2
  local args=(-N --runs "$runs" --warmup 1 --style basic -i --export-json "$work/json/$name.json")
  args+=(--prepare true -n "local" "${cmd//@/$data}")
  args+=(--prepare "$work/remount-peekfs" -n "peekfs mount" "${cmd//@/$work/peekfs}")
  if [ "$name" = find-ls ] || [ "$name" = ls-lR ] || [ "$name" = grep-r ]; then
    args+=(--prepare "$work/remount-listahead" -n "peekfs mount -o list_ahead" "${cmd//@/$work/listahead}")
  fi
  if [ $have_sshfs = 1 ]; then
    args+=(--prepare "$work/remount-sshfs" -n "sshfs" "${cmd//@/$work/sshfs}")
  fi
  echo "== $name" >&2
  hyperfine "${args[@]}" >&2
}

workload cat-1GiB "sh -c 'cat @/big >/dev/null'"
workload find-ls "sh -c 'find @/tree -ls >/dev/null'"
workload ls-lR "sh -c 'ls -lR @/tree >/dev/null'"
workload grep-r "sh -c 'grep -r needle @/small >/dev/null'"
workload first-stat "stat @/tree/a7/b42/f42"

python3 - "$work/json" <<'PY'
import json, os, sys
rows = ["cat-1GiB", "find-ls", "ls-lR", "grep-r", "first-stat"]
cols = ["local", "peekfs mount", "peekfs mount -o list_ahead", "sshfs"]
table = {}
for r in rows:
    for res in json.load(open(os.path.join(sys.argv[1], r + ".json")))["results"]:
        table[(r, res["command"])] = res["median"]
def cell(r, c):
    v = table.get((r, c))
    return "—" if v is None else (f"{v * 1000:.1f} ms" if v < 10 else f"{v:.2f} s")
print("| workload (median) | " + " | ".join(cols) + " | sshfs / peekfs |")
print("|---" * (len(cols) + 2) + "|")
for r in rows:
    ratio = ""
    if (r, "sshfs") in table and (r, "peekfs mount") in table:
        ratio = f"{table[(r, 'sshfs')] / table[(r, 'peekfs mount')]:.1f}x"
    print(f"| {r} | " + " | ".join(cell(r, c) for c in cols) + f" | {ratio} |")
PY

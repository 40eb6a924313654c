#!/usr/bin/env bash
# Memory of the `peekfs mount` process over a large tree: its resident size
# (VmRSS from /proc) sampled while `find` walks 1,000,000 entries through the
# mount, and again once the mount has been idle for a while. Goals: under
# 64 MiB during the walk, under 16 MiB idle. A probe, not a test: it prints
# the figures and fails on nothing.
#
# Usage: bench/mount_memory_probe.sh [BUILD_DIR] [IDLE_SECONDS]
#        (defaults: build/release, 10)
# Environment:
#   PEEKFS_MEMORY_PROBE_DATA=DIR  reuses (and keeps) a tree made by an earlier run
#   PEEKFS_MEMORY_PROBE_DIRS=N    N directories of 1000 empty files (default 1000)
# Needs root or fusermount3.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
idle=${2:-10}
peekfs=$(realpath "$build/peekfs")
[ -x "$peekfs" ] || { echo "no $build/peekfs: build first" >&2; exit 1; }
dirs=${PEEKFS_MEMORY_PROBE_DIRS:-1000}

work=$(mktemp -d /tmp/peekfs-memory-probe-XXXXXX)
data=${PEEKFS_MEMORY_PROBE_DATA:-$work/data}
mnt=$work/mnt
mkdir -p "$mnt"
pid=
cleanup() {
  mountpoint -q "$mnt" && fusermount3 -u "$mnt" 2>/dev/null || true
  [ -n "$pid" ] && wait "$pid" 2>/dev/null || true
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT

if [ ! -d "$data/t" ]; then
  echo "making $dirs directories of 1000 files in $data" >&2
  for d in $(seq 1 "$dirs"); do
    mkdir -p "$data/t/d$d"
    (cd "$data/t/d$d" && seq -f 'file-with-a-longer-name-%g' 1 1000 | xargs touch)
  done
fi

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }

"$peekfs" mount -f "$data" "$mnt" 2>"$work/errors" &
pid=$!
for _ in $(seq 1 600); do mountpoint -q "$mnt" && break; sleep 0.1; done
mountpoint -q "$mnt" || { echo "the mount did not appear: $(cat "$work/errors")" >&2; exit 1; }
echo "mount process $pid, idle at start: $(($(rss_kib $pid) / 1024)) MiB"

start=$(date +%s.%N)
find "$mnt/t" >"$work/found" &
finder=$!
peak=0
while kill -0 "$finder" 2>/dev/null; do
  r=$(rss_kib "$pid")
  [ "$r" -gt "$peak" ] && peak=$r
  sleep 0.2
done
wait "$finder"
end=$(date +%s.%N)
entries=$(wc -l <"$work/found")
printf 'find: %d entries in %.1f s; mount process RSS at most %d MiB during (goal: under 64)\n' \
  "$entries" "$(echo "$end - $start" | bc)" $((peak / 1024))
for t in $(seq 1 "$idle"); do
  sleep 1
  echo "  idle ${t}s: $(($(rss_kib $pid) / 1024)) MiB"
done
printf 'idle after %d s: %d KiB = %d MiB (goal: under 16)\n' "$idle" "$(rss_kib "$pid")" \
  $(($(rss_kib "$pid") / 1024))
# Where it is: the heap, stacks and other anonymous memory, or pages of the
# program and its libraries (shared with other processes, but counted here).
anon=$(awk '/^Anonymous:/ {print $2}' "/proc/$pid/smaps_rollup" 2>/dev/null || echo 0)
printf '  of it anonymous %d KiB, mapped files %d KiB; %d threads\n' "$anon" \
  $(($(rss_kib "$pid") - anon)) "$(awk '/^Threads:/ {print $2}' "/proc/$pid/status")"
[ -s "$work/errors" ] && { echo "the mount said:"; cat "$work/errors"; }
exit 0

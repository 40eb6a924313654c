#!/usr/bin/env bash
# The peekfs command line against the plain tools on generated data, with
# hyperfine: peekfs cat vs cat, peekfs tree vs find, peekfs get vs cp.
# The helper runs locally, so the difference is the cost of the helper, its
# protocol and the pipe.
#
# Usage: bench/compare.sh [BUILD_DIR] [FILE_MIB]   (defaults: build/release, 256)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
mib=${2:-256}
peekfs=$(realpath "$build/peekfs")
[ -x "$peekfs" ] || { echo "no $build/peekfs: build first (cmake --workflow --preset release)" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "hyperfine is missing: apt-get install -y hyperfine" >&2; exit 1; }

# On a disk: /tmp may be a tmpfs, which holds the data in memory.
work=$(mktemp -d "${PEEKFS_BENCH_DIR:-/var/tmp}/peekfs-compare-XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "generating data in $work"
head -c $((mib << 20)) /dev/urandom >"$work/big"
# 100 directories of 100 files, and 10 directories of 10 deeper levels.
mkdir -p "$work/tree"
for d in $(seq 1 100); do
  mkdir "$work/tree/d$d"
  (cd "$work/tree/d$d" && touch $(seq -f 'f%g' 1 100))
done
for d in $(seq 1 10); do
  mkdir -p "$work/tree/deep$d/$(seq -s / 1 10)"
done

run() { hyperfine --warmup 2 --min-runs 10 --style basic "$@"; }

run -n "cat ${mib} MiB" "cat $work/big >/dev/null" \
    -n "peekfs cat ${mib} MiB" "$peekfs cat $work/big >/dev/null"
run -n "find" "find $work/tree >/dev/null" \
    -n "find -ls" "find $work/tree -ls >/dev/null" \
    -n "peekfs tree" "$peekfs tree $work/tree >/dev/null"
run --prepare "rm -f $work/copy" \
    -n "cp ${mib} MiB" "cp $work/big $work/copy" \
    -n "peekfs get ${mib} MiB" "$peekfs get $work/big $work/copy 2>/dev/null"

#!/bin/sh
# The peak memory (VmHWM) of each walk against an endless tree 64 directories
# wide served by the hostile stand-in helper, after SECONDS of running (default
# 20). A probe to run by hand, not a timed test:
#   tests/e2e/walk_memory_probe.sh build/debug [SECONDS]
# Each line: the command and its peak resident memory in MiB; the goal is
# under 256 MiB for every walk however long it runs.
set -eu
build=${1:?usage: $0 BUILD_DIR [SECONDS]}
seconds=${2:-20}
peekfs=$build/peekfs
fake=$build/tests/peekfs-fake-helper
scratch=$(mktemp -d /tmp/peekfs-walk-probe-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
for walk in "tree /r" "du /r" "find /r" "ls -R /r" "get -r -q /r $scratch/copy"; do
  # shellcheck disable=SC2086
  "$peekfs" --via "$fake wide" $walk >/dev/null 2>&1 &
  pid=$!
  sleep "$seconds"
  peak=$(awk '/^VmHWM/ { print int($2 / 1024) }' "/proc/$pid/status" 2>/dev/null || echo ended)
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -rf "$scratch/copy"
  echo "peekfs $walk: ${peak} MiB"
done

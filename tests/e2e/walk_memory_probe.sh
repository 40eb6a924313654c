#!/bin/sh
# The peak memory (VmHWM) of each walk against an endless tree 64 directories
# wide served by the hostile stand-in helper, over SECONDS of running (default
# 20). A probe to run by hand, not a timed test:
#   tests/e2e/walk_memory_probe.sh build/debug [SECONDS]
# Each line: the command, its peak resident memory in MiB, and how it ended
# ("running" when it was still walking at the end and was stopped). The goal
# is under 256 MiB for every walk however long it runs.
set -eu
build=${1:?usage: $0 BUILD_DIR [SECONDS]}
seconds=${2:-20}
peekfs=$build/peekfs
fake=$build/tests/peekfs-fake-helper
scratch=$(mktemp -d /tmp/peekfs-walk-probe-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
for walk in "tree /r" "du /r" "find /r" "ls -R /r" "get -r -q /r $scratch/copy"; do
  # shellcheck disable=SC2086
  "$peekfs" --via "$fake wide" $walk >/dev/null 2>"$scratch/stderr" &
  pid=$!
  # VmHWM only grows; sample it each second so that a walk that ends early
  # still reports its peak.
  peak=0
  ended=running
  i=0
  while [ "$i" -lt "$seconds" ]; do
    now=$(awk '/^VmHWM/ { print int($2 / 1024) }' "/proc/$pid/status" 2>/dev/null || true)
    if [ -z "$now" ] || ! kill -0 "$pid" 2>/dev/null; then
      ended=ended
      break
    fi
    [ "$now" -gt "$peak" ] && peak=$now
    sleep 1
    i=$((i + 1))
  done
  if [ "$ended" = running ]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  else
    status=0
    wait "$pid" || status=$?
    ended="ended with status $status: $(tail -n 1 "$scratch/stderr")"
  fi
  rm -rf "$scratch/copy"
  echo "peekfs $walk: ${peak} MiB ($ended)"
done

#!/usr/bin/env bash
# scripts/install-deps while another package manager holds the lock: it waits for it (a bounded time) instead
# of failing at once, and fails at once on anything else. apt-get, dpkg-query and sudo are stand-ins on PATH.
# install_deps_test.sh SCRIPT SCRATCH_FOLDER
set -uo pipefail
script=$1 work=$2
rm -rf "$work" && mkdir -p "$work/bin"
failures=0

# dpkg-query says every package is missing; apt-get fails as the lock's holder would make it fail for the
# first $LOCKED calls (all of them when LOCKED is "always"), then fails with $OTHER if set, else succeeds.
cat >"$work/bin/dpkg-query" <<'STUB'
#!/bin/sh
exit 1
STUB
cat >"$work/bin/sudo" <<'STUB'
#!/bin/sh
exec "$@"
STUB
cat >"$work/bin/apt-get" <<'STUB'
#!/bin/sh
calls=$(($(cat "$WORK/calls" 2>/dev/null || echo 0) + 1))
echo "$calls" >"$WORK/calls"
echo "$*" >>"$WORK/log"
if [ "$LOCKED" = always ] || [ "$calls" -le "$LOCKED" ]; then
  echo "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (apt-get)" >&2
  exit 100
fi
if [ -n "${OTHER:-}" ]; then echo "E: $OTHER" >&2; exit 100; fi
exit 0
STUB
chmod +x "$work/bin/"*

# run NAME LOCKED OTHER WAIT: runs the script; leaves its status in $status, its errors in $work/NAME.err.
run() {
  rm -f "$work/calls" "$work/log"
  WORK=$work LOCKED=$2 OTHER=$3 VITREO_APT_LOCK_WAIT=$4 VITREO_APT_LOCK_POLL=0.05 PATH="$work/bin:$PATH" \
    bash "$script" --demo >"$work/$1.out" 2>"$work/$1.err"
  status=$?
  calls=$(cat "$work/calls" 2>/dev/null || echo 0)
}
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

# The lock is held for the first three calls: update waits, then both steps run.
run freed 3 "" 30
[ "$status" -eq 0 ] || fail "a lock freed after three tries: status $status, $(cat "$work/freed.err")"
[ "$calls" -eq 5 ] || fail "a lock freed after three tries: $calls calls of apt-get, not 5"
grep -q "holds its lock; waiting" "$work/freed.err" || fail "the wait is not said: $(cat "$work/freed.err")"
grep -q " install .*build-essential" "$work/log" || fail "install did not run: $(cat "$work/log")"
grep -q "DPkg::Lock::Timeout=" "$work/log" || fail "apt-get is not asked to wait for the lock itself"

# The lock is never freed: the script gives up after its bound, naming the lock. The bound is three seconds, so
# that on loaded cores apt-get is still tried more than once within it.
run held always "" 3
[ "$status" -ne 0 ] || fail "a lock never freed: the script succeeded"
grep -q "lock was still held after 3 s" "$work/held.err" || fail "a lock never freed: $(cat "$work/held.err")"
[ "$calls" -gt 1 ] || fail "a lock never freed: apt-get was not tried again"

# Any other failure ends the script at once.
run other 0 "Unable to locate package libfoo" 30
[ "$status" -ne 0 ] || fail "another failure: the script succeeded"
[ "$calls" -eq 1 ] || fail "another failure: apt-get ran $calls times, not once"
grep -q "Unable to locate package" "$work/other.err" || fail "another failure is not shown: $(cat "$work/other.err")"

exit $((failures > 0))

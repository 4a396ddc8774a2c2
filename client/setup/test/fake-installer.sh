#!/bin/sh
# Test installer for the window tests. Each run appends its arguments to
# $SETUP_FAKE_STATE, waits $SETUP_FAKE_DELAY seconds, then exits with the
# next code of $SETUP_FAKE_CODES (the last one repeats).
state="${SETUP_FAKE_STATE:-/dev/null}"
runs=0
if [ -f "$state" ]; then runs=$(wc -l < "$state"); fi
echo "$*" >> "$state"
sleep "${SETUP_FAKE_DELAY:-0}"
i=0
code=0
for c in ${SETUP_FAKE_CODES:-0}; do
  code=$c
  [ "$i" -ge "$runs" ] && break
  i=$((i + 1))
done
exit "$code"

#!/usr/bin/env bash
# Every program we ship (sorbin-view has a test of its own), asked with
# --help and with -h, prints its usage on stdout and exits 0, with no
# display and no component registry needed.
set -uo pipefail
bin=${CVN_BINARY_DIR:?}/bin
failed=0
for program in cvncontainer cvnregsvr tessel-record Halvin kalvor-decode; do
  if [ ! -x "$bin/$program" ]; then
    echo "$program: not built"
    failed=1
    continue
  fi
  for option in --help -h; do
    status=0
    out=$(env -u DISPLAY -u CVN_REGISTRY "$bin/$program" "$option" 2>/dev/null) || status=$?
    if [ "$status" -ne 0 ] || ! grep -q "^usage: $program " <<<"$out"; then
      echo "$program $option: status $status, printed: $out"
      failed=1
    fi
  done
done
[ "$failed" -eq 0 ] && echo "every program prints its usage for --help and -h"
exit "$failed"

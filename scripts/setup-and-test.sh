#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks, builds the default
# configuration and runs the test suite under Xvfb (all but the `slow` tests).
# With CI set (or --sanitize) it also builds the ASan+UBSan configuration,
# runs its `unit` tests and every fuzz target briefly on its committed corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
sanitize=0
[ -n "${CI:-}" ] && sanitize=1
for a in "$@"; do
  case "$a" in
    --sanitize) sanitize=1 ;;
    --no-sanitize) sanitize=0 ;;
    *) echo "usage: $0 [--sanitize|--no-sanitize]"; exit 2 ;;
  esac
done

scripts/install-packages.sh

# Tests run on a private X server so they never draw on the user's desktop.
run_x() { xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp -noreset" "$@"; }

t0=$(date +%s)
cmake --preset default
cmake --build --preset default -j "$jobs"
run_x ctest --preset default -j "$jobs"
# The tests that need a display once more, on a server that resets when its
# last client leaves (X's default, and xvfb-run's): connections made while it
# resets are dropped, and nothing may carry over to the next server
# generation.
xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" \
  ctest --preset default -j "$jobs" -R 'trovik|x11|sorbin|hosting'
echo "default build and tests: $(( $(date +%s) - t0 )) s"

if [ "$sanitize" = 1 ]; then
  t0=$(date +%s)
  cmake --preset sanitize
  cmake --build --preset sanitize -j "$jobs"
  run_x ctest --preset sanitize -j "$jobs"
  scripts/run-fuzz.sh build-sanitize
  echo "sanitize build, unit tests and fuzzing: $(( $(date +%s) - t0 )) s"
fi

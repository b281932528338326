#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks, builds the default
# configuration and runs the test suite under Xvfb (all but the `slow` tests),
# then installs the build into a scratch prefix and builds and runs the
# examples against it (scripts/install-test.sh).
# With CI set (or --sanitize) it also builds the ASan+UBSan configuration,
# runs its `unit` tests and every fuzz target briefly on its committed corpus.
# Ends with one line per step: its time and, for test steps, the counts.
#
# CVN_JOBS sets the job count (default: the processors this process may run
# on, so `taskset -c 0,1` gives 2).
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=${CVN_JOBS:-$(nproc)}
sanitize=0
[ -n "${CI:-}" ] && sanitize=1
for a in "$@"; do
  case "$a" in
    --sanitize) sanitize=1 ;;
    --no-sanitize) sanitize=0 ;;
    *) echo "usage: $0 [--sanitize|--no-sanitize]"; exit 2 ;;
  esac
done

results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT
summary=()
failed_steps=0
total_pass=0 total_fail=0 total_skip=0
t_start=$(date +%s)

# Counts of a ctest JUnit file: "passed failed skipped".
junit_counts() {
  /usr/bin/python3 - "$1" <<'EOF'
import sys, xml.etree.ElementTree as ET
p = f = s = 0
try:
    for case in ET.parse(sys.argv[1]).getroot().iter("testcase"):
        status = case.get("status", "")
        if case.find("failure") is not None or case.find("error") is not None or status == "fail":
            f += 1
        elif case.find("skipped") is not None or status in ("notrun", "disabled"):
            s += 1
        else:
            p += 1
except Exception:
    pass
print(p, f, s)
EOF
}

# step NAME COMMAND...: runs a build or set-up step; a failure ends the run,
# since nothing after it can be trusted.
step() {
  local name=$1; shift
  local t0=$SECONDS
  echo "=== $name"
  if ! "$@"; then
    summary+=("$(printf '%-34s %5d s  FAILED' "$name" $((SECONDS - t0)))")
    finish 1
  fi
  summary+=("$(printf '%-34s %5d s' "$name" $((SECONDS - t0)))")
}

# test_step NAME COMMAND...: runs a test step and records its counts; a
# failure is remembered and the remaining steps still run.
test_step() {
  local name=$1; shift
  local t0=$SECONDS junit="$results/$(echo "$name" | tr -c 'a-zA-Z0-9\n' '_').xml"
  echo "=== $name"
  # @JUNIT@ in the command stands for the step's JUnit file.
  local args=("${@//@JUNIT@/$junit}")
  CVN_JUNIT=$junit "${args[@]}"
  local rc=$?
  read -r p f s < <(junit_counts "$junit")
  # A step that failed without a failed test (ctest could not start, or a
  # runner aborted) still counts as one failure.
  [ "$rc" -ne 0 ] && [ "$f" -eq 0 ] && f=1
  [ "$rc" -ne 0 ] && failed_steps=$((failed_steps + 1))
  total_pass=$((total_pass + p)) total_fail=$((total_fail + f)) total_skip=$((total_skip + s))
  summary+=("$(printf '%-34s %5d s  %d passed, %d failed, %d skipped' "$name" $((SECONDS - t0)) "$p" "$f" "$s")")
}

finish() {
  echo
  echo "=== summary ($jobs jobs, $(( $(date +%s) - t_start )) s in all)"
  printf '%s\n' "${summary[@]}"
  echo "total: $total_pass passed, $total_fail failed, $total_skip skipped"
  exit "$1"
}

# Tests run on a private X server so they never draw on the user's desktop.
run_x() { xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp -noreset" "$@"; }

step "packages" scripts/install-packages.sh

# Line tables and function names are all a test build needs for its back
# traces; GCC's full variable tracking at -O2 doubles the compile time.
# With the sanitize half, its fuzzing step runs every fuzz target on its
# committed corpus under ASan+UBSan, which is all the default half's corpus
# replays check, so they are left out of this half then.
replay=ON
[ "$sanitize" = 1 ] && replay=OFF
# A cold build without ccache: GoogleTest's header parsed once for all tests.
step "default: configure" cmake --preset default -DCVN_FUZZ_REPLAY=$replay -DCVN_TEST_PCH=ON \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
step "default: build" cmake --build --preset default -j "$jobs"
test_step "default: tests" run_x ctest --preset default -j "$jobs" --output-junit @JUNIT@
# The tests that need a display once more, on a server that resets when its
# last client leaves (X's default, and xvfb-run's): connections made while it
# resets are dropped, and nothing may carry over to the next server
# generation.
test_step "default: display tests, resetting X" \
  xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" \
  ctest --preset default -j "$jobs" -R 'trovik|x11|sorbin|hosting' --output-junit @JUNIT@
# The kit as a program outside the repository takes it: installed into a
# scratch prefix, the examples built against that alone and run.
test_step "default: install and examples" env CVN_JOBS="$jobs" scripts/install-test.sh build

if [ "$sanitize" = 1 ]; then
  step "sanitize: configure" cmake --preset sanitize
  # Only what this configuration runs: the unit tests and the fuzz targets.
  step "sanitize: build" cmake --build --preset sanitize -j "$jobs" --target tests-unit tests-fuzz
  test_step "sanitize: unit tests" run_x ctest --preset sanitize -j "$jobs" --output-junit @JUNIT@
  test_step "sanitize: fuzzing" env CVN_FUZZ_JOBS="$jobs" scripts/run-fuzz.sh build-sanitize
fi

[ "$failed_steps" -eq 0 ] && finish 0
finish 1

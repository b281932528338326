#!/usr/bin/env bash
# Runs every fuzz target of a sanitize build on its committed corpus, then
# for a few seconds more from a fixed seed. New inputs go to a scratch
# folder, never into the tree. CVN_FUZZ_JOBS targets run at once (default:
# the processors this process may use); with CVN_JUNIT set, a JUnit file of
# one case per target is written there.
set -euo pipefail
build=${1:-build-sanitize}
seconds=${CVN_FUZZ_SECONDS:-5}
# A fixed seed makes a CI run repeatable: a finding shows again on the same
# tree. Set CVN_FUZZ_SEED=0 for a fresh random start.
seed=${CVN_FUZZ_SEED:-1}
jobs=${CVN_FUZZ_JOBS:-$(nproc)}
list="$build/fuzz-targets.txt"
[ -f "$list" ] || { echo "no fuzz target list in $build"; exit 1; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export seconds seed scratch

# One target: prints its last line, or its log on a failure; leaves
# NAME.ok or NAME.failed in the scratch folder.
fuzz_one() {
  local target=$1 corpus=$2 name
  name=$(basename "$target")
  mkdir -p "$scratch/$name"
  local args=("$scratch/$name")
  [ -d "$corpus" ] && args+=("$corpus")
  local t0=$SECONDS
  if "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -seed="$seed" \
       -artifact_prefix="$scratch/$name-" "${args[@]}" >"$scratch/$name.log" 2>&1; then
    echo "$((SECONDS - t0))" >"$scratch/$name.ok"
    echo "fuzz: $name: $(tail -n 1 "$scratch/$name.log")"
  else
    echo "$((SECONDS - t0))" >"$scratch/$name.failed"
    { echo "fuzz: $name FAILED"; tail -n 60 "$scratch/$name.log"; } 
  fi
}
export -f fuzz_one

grep -v '^[[:space:]]*$' "$list" | xargs -P "$jobs" -L 1 bash -c 'fuzz_one "$0" "$1"'

names=$(grep -v '^[[:space:]]*$' "$list" | while read -r target _; do basename "$target"; done)
passed=0 failed=0
for n in $names; do
  if [ -f "$scratch/$n.ok" ]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
done
if [ -n "${CVN_JUNIT:-}" ]; then
  {
    echo '<?xml version="1.0" encoding="UTF-8"?>'
    echo "<testsuite name=\"fuzz\" tests=\"$((passed + failed))\" failures=\"$failed\">"
    for n in $names; do
      if [ -f "$scratch/$n.ok" ]; then
        echo "  <testcase name=\"$n\" time=\"$(cat "$scratch/$n.ok")\"/>"
      else
        echo "  <testcase name=\"$n\"><failure message=\"fuzz target failed\"/></testcase>"
      fi
    done
    echo "</testsuite>"
  } >"$CVN_JUNIT"
fi
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]

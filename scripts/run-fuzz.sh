#!/usr/bin/env bash
# Runs every fuzz target of a sanitize build for a few seconds on its
# committed corpus. New inputs go to a scratch folder, never into the tree.
set -euo pipefail
build=${1:-build-sanitize}
seconds=${CVN_FUZZ_SECONDS:-5}
# A fixed seed makes a CI run repeatable: a finding shows again on the same
# tree. Set CVN_FUZZ_SEED=0 for a fresh random start.
seed=${CVN_FUZZ_SEED:-1}
list="$build/fuzz-targets.txt"
[ -f "$list" ] || { echo "no fuzz target list in $build"; exit 1; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
status=0
while read -r target corpus; do
  [ -n "$target" ] || continue
  name=$(basename "$target")
  mkdir -p "$scratch/$name"
  args=("$scratch/$name")
  [ -d "$corpus" ] && args+=("$corpus")
  echo "fuzz: $name for ${seconds}s"
  if ! "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -seed="$seed" \
        -artifact_prefix="$scratch/$name-" "${args[@]}" >"$scratch/$name.log" 2>&1; then
    echo "fuzz: $name FAILED"; tail -n 60 "$scratch/$name.log"; status=1
  else
    tail -n 1 "$scratch/$name.log"
  fi
done < "$list"
exit $status

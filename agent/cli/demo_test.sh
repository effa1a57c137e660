#!/usr/bin/env bash
# Runs the README's main job against an existing build and checks that both
# profiling commands completed with a summary.
set -uo pipefail
out=$(bash scripts/demo 2>&1)
status=$?
printf '%s\n' "$out"
[ "$status" -eq 0 ] || { echo "demo ended with $status"; exit 1; }
grep -q 'Korvane Run completed' <<<"$out" || { echo "no run summary"; exit 1; }
grep -q 'Korvane cURL completed' <<<"$out" || { echo "no curl summary"; exit 1; }
[ "$(grep -c '^Wall Time' <<<"$out")" -eq 2 ] || { echo "expected two Wall Time lines"; exit 1; }
# Each Graph link shows what was measured.
[ "$(grep -c '^Heaviest calls' <<<"$out")" -eq 2 ] || { echo "expected two profiles behind the Graph links"; exit 1; }
grep -q ' main()$' <<<"$out" || { echo "no main() call in the profiles shown"; exit 1; }
# Piped output carries no colour codes, whatever the shell's variables say.
if grep -q $'\x1b' <<<"$out"; then echo "colour codes in piped output"; exit 1; fi
echo "demo: both summaries printed"

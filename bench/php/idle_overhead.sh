#!/usr/bin/env bash
# Overhead of loading korvane.so while idle (no profile, no trace) against plain
# PHP: median of per-round ratios of interleaved runs of workload.php.
# Usage: idle_overhead.sh <path/to/korvane.so> [rounds]
set -euo pipefail
so=${1:?path to korvane.so}
rounds=${2:-21}
php=${PHP:-php}
here=$(cd "$(dirname "$0")" && pwd)

run() { "$php" -n "$@" "$here/workload.php" | awk '{print $2}'; }

ratios=()
plain_all=()
ext_all=()
for ((i = 0; i < rounds; i++)); do
  plain=$(run)
  ext=$(run -d "extension=$so")
  plain_all+=("$plain")
  ext_all+=("$ext")
  ratios+=("$(awk -v a="$ext" -v b="$plain" 'BEGIN { printf "%.4f", a / b }')")
done

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
echo "rounds: $rounds"
echo "plain php median ms:   $(median "${plain_all[@]}")"
echo "with korvane median ms: $(median "${ext_all[@]}")"
echo "idle overhead ratio (median of per-round ratios): $(median "${ratios[@]}")"

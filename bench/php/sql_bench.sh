#!/usr/bin/env bash
# Cost of the SQL wrappers: sql.php (requests of 200 SQLite statements) in
# interleaved rounds, plain PHP against korvane.so idle and against a profile
# with the SQL flag (korvane_testhooks.so), for the wrapped PDOStatement::execute
# and for the unwrapped rowCount(). Prints the median ns per statement of each
# configuration and the difference to plain; with valgrind installed, also the
# instructions per statement (callgrind), which do not swing with the load.
# Usage: sql_bench.sh <build dir> [rounds] [requests]
set -euo pipefail
build=${1:?build dir}
rounds=${2:-15}
requests=${3:-200}
php=${PHP:-php}
here=$(cd "$(dirname "$0")" && pwd)
so=$build/src/korvane.so
hooks=$build/src/korvane_testhooks.so
base=(-n -d extension=pdo -d extension=pdo_sqlite)

run() {  # config kind -> ns per statement
  local config=$1 kind=$2 args=("${base[@]}") env=()
  case $config in
    idle) args+=(-d "extension=$so") ;;
    profiled) args+=(-d "extension=$hooks"); env=(KVN_BENCH_FLAGS=8) ;;
  esac
  env "${env[@]}" "$php" "${args[@]}" "$here/sql.php" "$requests" "$kind" 2>&1 >/dev/null |
    python3 -c 'import json,sys; d=json.load(sys.stdin); print("%.1f" % (d["seconds"] * 1e9 / d["statements"]))'
}

declare -A all
for ((i = 0; i < rounds; i++)); do
  for kind in execute rowcount; do
    for config in plain idle profiled; do
      all[$config.$kind]+="$(run $config $kind) "
    done
  done
done
median() { printf '%s\n' $1 | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
echo "rounds $rounds, $requests requests of 200 statements each; median ns per statement"
for kind in execute rowcount; do
  p=$(median "${all[plain.$kind]}")
  for config in plain idle profiled; do
    m=$(median "${all[$config.$kind]}")
    printf '%-9s %-9s %9.1f ns  (%+.1f ns against plain)\n' "$kind" "$config" "$m" "$(echo "$m - $p" | bc -l)"
  done
done

if command -v valgrind > /dev/null; then
  # The growth from 10 to 30 requests, per statement added: start-up cancels out;
  # each request's database set-up does not, and the rowcount line shows it (its
  # own loop costs next to nothing), so compare the two kinds' differences.
  echo "instructions per statement (callgrind, growth from 10 to 30 requests):"
  ir() {
    local n=$1
    shift
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "$php" "${base[@]}" "$@" "$here/sql.php" "$n" \
      "$kind" 2>&1 >/dev/null | awk '/Collected/ { print $4 }'
  }
  for kind in execute rowcount; do
    p=$((($(ir 30) - $(ir 10)) / 4000))
    i=$((($(ir 30 -d "extension=$so") - $(ir 10 -d "extension=$so")) / 4000))
    echo "$kind: plain $p, idle $i, idle - plain $((i - p))"
  done
fi

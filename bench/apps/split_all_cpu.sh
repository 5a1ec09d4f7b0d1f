#!/usr/bin/env bash
# Measures the CPU time of korvo-split --fast --all against the ideal: one read of the input plus
# each service's own work, every run raw, the recorded fixture repeated REPEAT times into /tmp,
# medians of RUNS runs; prints Markdown table rows.
#
#   bench/apps/split_all_cpu.sh [BUILD_DIR] [REPEAT] [RUNS]     (defaults: build/release, 2000, 5)
#
# The read is `--list` of the whole file (every ETI frame read and checked, the FIC decoded, no
# service followed); a service's own work is its single run (`--fast -s N`) less that read. The
# ideal is the read plus the sum of the twelve services' own work.
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${1:-build/release}
repeat=${2:-2000}
runs=${3:-5}
split="$build/apps/korvo-split/korvo-split"
fixture=../shared/fixtures/broadcast.eti
work=/tmp/korvo-bench-all-cpu
long=$work/long.eti
subchannels="0 1 2 3 4 5 7 8 9 10 11 15"  # the twelve DAB+ services with audio

[ -x "$split" ] || { echo "no $split: build it first (cmake --build --preset release)" >&2; exit 1; }
[ -f "$fixture" ] || { echo "no $fixture: this benchmark needs the recorded ensemble" >&2; exit 1; }
mkdir -p "$work"
if [ ! -f "$long" ] || [ "$(stat -c %s "$long")" -ne $(( $(stat -c %s "$fixture") * repeat )) ]; then
    rm -f "$long"
    for _ in $(seq "$repeat"); do cat "$fixture"; done > "$long"
fi
cat "$long" > /dev/null  # warm the page cache for every run alike
trap 'rm -rf "$work"' EXIT

# median WALL CPU of RUNS runs of the command (CPU: user + system of the process and its threads)
measure() {
    local TIMEFORMAT='%R %U %S' times
    times=$(for _ in $(seq "$runs"); do
        rm -rf "$work/out"; mkdir -p "$work/out"
        { time "$@" > /dev/null 2>&1 ; } 2>&1
    done)
    local wall cpu
    wall=$(echo "$times" | awk '{ print $1 }' | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
    cpu=$(echo "$times" | awk '{ print $2 + $3 }' | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
    echo "$wall $cpu"
}

read -r _ read_cpu < <(measure "$split" --list "$long")
own=0
for s in $subchannels; do
    read -r _ cpu < <(measure "$split" --fast -q -s "$s" --container raw -o "$work/out/one.aac" "$long")
    own=$(echo "$own + $cpu - $read_cpu" | bc -l)
done
ideal=$(echo "$read_cpu + $own" | bc -l)
read -r one_wall one_cpu < <(measure "$split" --fast -q -s 0 --container raw -o "$work/out/one.aac" "$long")
read -r all_wall all_cpu < <(measure "$split" --fast -q --all --container raw -o "$work/out/all" "$long")
echo "input: $long, $(stat -c %s "$long") bytes ($repeat x the fixture); medians of $runs runs"
echo "| run | wall | CPU |"
echo "|---|---|---|"
printf '| the read (`--list`) | | %.3f s |\n' "$read_cpu"
printf '| the services'"'"' own work, summed | | %.3f s |\n' "$own"
printf '| ideal: the read + their work | | %.3f s |\n' "$ideal"
printf '| one service (sub-channel 0) | %.3f s | %.3f s |\n' "$one_wall" "$one_cpu"
printf '| `--all` | %.3f s (%.2f× one) | %.3f s (%.2f× the ideal) |\n' "$all_wall" \
    "$(echo "$all_wall / $one_wall" | bc -l)" "$all_cpu" "$(echo "$all_cpu / $ideal" | bc -l)"

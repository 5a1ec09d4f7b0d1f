#!/usr/bin/env bash
# Measures the CPU time of korvo-split --fast --all against the ideal: one read of the input plus
# each service's own work, every run raw, the recorded fixture repeated REPEAT times into /tmp,
# medians of RUNS runs; prints Markdown table rows.
#
#   bench/apps/split_all_cpu.sh [BUILD_DIR] [REPEAT] [RUNS] [BEFORE_BUILD_DIR]
#                                               (defaults: build/release, 2000, 5, none)
#
# The ideal is measured as the same run on one thread (`--threads 0`: the reader does every
# service's work itself, so nothing is handed to another core and nobody waits or wakes); the
# wall time is set against one service's (sub-channel 0). With BEFORE_BUILD_DIR (another build of
# korvo-split, say of an older tree) every run is paired: the two builds take turns, run by run,
# so that both see the same load; the table then has a column for each (the one-thread ideal
# comes from BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${1:-build/release}
repeat=${2:-2000}
runs=${3:-5}
before=${4:-}
fixture=../shared/fixtures/broadcast.eti
work=/tmp/korvo-bench-all-cpu
long=$work/long.eti

sides="now"
declare -A split=([now]="$build/apps/korvo-split/korvo-split")
if [ -n "$before" ]; then
    sides="before now"
    split[before]="$before/apps/korvo-split/korvo-split"
fi
for side in $sides; do
    [ -x "${split[$side]}" ] || { echo "no ${split[$side]}: build it first (cmake --build --preset release)" >&2; exit 1; }
done
[ -f "$fixture" ] || { echo "no $fixture: this benchmark needs the recorded ensemble" >&2; exit 1; }
mkdir -p "$work"
if [ ! -f "$long" ] || [ "$(stat -c %s "$long")" -ne $(( $(stat -c %s "$fixture") * repeat )) ]; then
    rm -f "$long"
    for _ in $(seq "$repeat"); do cat "$fixture"; done > "$long"
fi
cat "$long" > /dev/null  # warm the page cache for every run alike
trap 'rm -rf "$work"' EXIT

# One run of a korvo-split command line: appends "WALL CPU" (CPU: user + system of the process
# and its threads) to $work/times.SIDE.TAG.
run() {
    local side=$1 tag=$2 TIMEFORMAT='%R %U %S'
    shift 2
    rm -rf "$work/out"; mkdir -p "$work/out"
    { time "${split[$side]}" "$@" > /dev/null 2>&1 ; } 2>&1 | awk '{ print $1, $2 + $3 }' \
        >> "$work/times.$side.$tag"
}

# The median of column COLUMN (1: wall, 2: CPU) of a side's runs of TAG.
median() {
    awk -v c="$2" '{ print $c }' "$work/times.$1" | sort -g |
        awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

rm -f "$work"/times.*
for _ in $(seq "$runs"); do
    cat "$long" > /dev/null  # back into the page cache: the machine's other work evicts pages
    for side in $sides; do
        run "$side" s0 --fast -q -s 0 --container raw -o "$work/out/one.aac" "$long"
        run "$side" all --fast -q --all --container raw -o "$work/out/all" "$long"
    done
    run now onethread --fast -q --all --threads 0 --container raw -o "$work/out/all" "$long"
done

declare -A ideal one_wall one_cpu all_wall all_cpu
for side in $sides; do
    ideal[$side]=$(median now.onethread 2)
    one_wall[$side]=$(median "$side.s0" 1)
    one_cpu[$side]=$(median "$side.s0" 2)
    all_wall[$side]=$(median "$side.all" 1)
    all_cpu[$side]=$(median "$side.all" 2)
done

row() {  # LABEL FORMAT ARRAY...: one cell per side
    local label=$1 format=$2 side
    shift 2
    printf '| %s |' "$label"
    for side in $sides; do
        # shellcheck disable=SC2059
        printf " $format |" "$("$@" "$side")"
    done
    echo
}
cell_ideal() { printf '%.3f s' "${ideal[$1]}"; }
cell_one() { printf '%.3f s / %.3f s' "${one_wall[$1]}" "${one_cpu[$1]}"; }
cell_all_wall() {
    printf '%.3f s (%.2f× one)' "${all_wall[$1]}" "$(echo "${all_wall[$1]} / ${one_wall[$1]}" | bc -l)"
}
cell_all_cpu() {
    printf '%.3f s (%.2f× the ideal)' "${all_cpu[$1]}" "$(echo "${all_cpu[$1]} / ${ideal[$1]}" | bc -l)"
}

echo "input: $long, $(stat -c %s "$long") bytes ($repeat x the fixture); medians of $runs runs;" \
    "load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf '| |'; for side in $sides; do printf ' %s |' "$side"; done; echo
printf '|---|'; for _ in $sides; do printf -- '---|'; done; echo
# shellcheck disable=SC2016  # the backquotes are Markdown's
row 'ideal: every service on one thread (`--threads 0`), CPU' '%s' cell_ideal
row 'one service (sub-channel 0), wall / CPU' '%s' cell_one
# shellcheck disable=SC2016
row '`--all`, wall' '%s' cell_all_wall
# shellcheck disable=SC2016
row '`--all`, CPU' '%s' cell_all_cpu

#!/usr/bin/env bash
# The whole receiver on the air, against a peer receiver (welle-cli, Debian's welle.io, installed
# for the benchmarks only, by scripts/deps --bench): for the clean I/Q recording and impaired copies of it (the tests'
# channel, bench/rf/air_impair), the fraction of good super frames, CPU seconds per second of
# signal, the first ETI-NI frame and the memory.
#
#   bench/rf/air_bench.sh [CASE...]     (default: every case; see `cases` below)
#
# Ours: korvo-split --all on the I/Q file, one core, as fast as it goes. A super frame is good
# when the splitter accepted it; the fraction is over the super frames the clean file gives.
# The peer: welle-cli -f FILE -D decodes and dumps all four services; the super frames of its
# dumps that pass the firecode and RS are its good ones (see run_peer), over those of the clean
# file.
#
# Environment: KORVO_BUILD (default build/release, else build/default), KORVO_MUX_IQ (default
# ../shared/fixtures/rf/mux.u8.iq), KORVO_BENCH_DIR (scratch, default /tmp/korvo-air-bench),
# KORVO_NO_PEER=1 skips the peer; KORVO_BY_SERVICE=FILE appends "case service ours peer" lines
# (each one's good super frames) to FILE, for ensembles whose services differ in protection
# (e.g. KORVO_MUX_IQ=../shared/fixtures/rf/lab2.u8.iq); the signal's length is then read from
# the file's size. A DAB (MPEG) service's lines are two: LABEL:crc, the frames whose header CRC
# holds, and LABEL:exact, those equal to the clean signal's (bench/rf/mp2_frames.py).
#
# Cases beyond the list below: snrX is white noise at X dB, snrXsN the same with noise seed N
# (e.g. snr4.75s2).
set -euo pipefail
cd "$(dirname "$0")/../.."

# shellcheck source=bench/rf/air_tools.sh
. bench/rf/air_tools.sh
mux=${KORVO_MUX_IQ:-../shared/fixtures/rf/mux.u8.iq}
work=${KORVO_BENCH_DIR:-/tmp/korvo-air-bench}
signal_seconds=$(python3 -c "import os, sys; print(os.path.getsize(sys.argv[1]) / 2 / 2048000)" "$mux" 2> /dev/null || echo 12.864)

[ -f "$mux" ] || { echo "air_bench: $mux is absent; nothing to measure" >&2; exit 0; }
peer=1
if [ "${KORVO_NO_PEER:-}" = 1 ] || ! command -v welle-cli > /dev/null; then
    peer=0
fi
mkdir -p "$work"

# name: air_impair options
declare -A cases=(
    [clean]=""
    [snr8]="--snr 8" [snr6]="--snr 6" [snr5.5]="--snr 5.5" [snr5]="--snr 5" [snr4.5]="--snr 4.5"
    [snr4]="--snr 4" [snr3]="--snr 3"
    [carrier+30k]="--carrier 30000" [carrier-50k]="--carrier -50000"
    [carrier+100k]="--carrier 100000" [carrier-100k]="--carrier -100000"
    [clock+200ppm]="--clock 200" [clock-200ppm]="--clock -200"
    [doppler50]="--doppler 50 --snr 20" [doppler100]="--doppler 100 --snr 20"
    [drop]="--drop 5:50000" [drop9]="--drop 9:50000"
)
order=(clean snr8 snr6 snr5.5 snr5 snr4.5 snr4 snr3 carrier+30k carrier-50k carrier+100k carrier-100k
       clock+200ppm clock-200ppm doppler50 doppler100 drop)
[ $# -gt 0 ] && order=("$@")

input_for() {
    local name=$1
    if [ "$name" = clean ]; then
        echo "$mux"
        return
    fi
    local options seed=1
    if [ -n "${cases[$name]+set}" ]; then
        options=${cases[$name]}
    elif [[ $name =~ ^snr([0-9]+(\.[0-9]+)?)(s([0-9]+))?$ ]]; then
        options="--snr ${BASH_REMATCH[1]}"
        seed=${BASH_REMATCH[4]:-1}
    else
        echo "air_bench: unknown case $name" >&2
        exit 2
    fi
    local file
    file=$work/$(basename "$mux" .u8.iq)-$name.u8.iq
    if [ ! -f "$file" ]; then
        # shellcheck disable=SC2086 # the options are words
        "$impair" "$mux" "$file" $options --seed "$seed"
    fi
    echo "$file"
}

# Ours: prints "good_super_frames cpu_seconds max_rss_kib first_frame_seconds".
run_ours() {
    local input=$1 dir=${2:-$work/ours}
    rm -rf "$dir" "$work/stats.json"  # a run that finds no audio writes none
    /usr/bin/time -f "%U %S %M" -o "$work/time.txt" taskset -c 0 \
        "$split" --all --container raw -q --wait 12 --stats "$work/stats.json" -o "$dir" "$input" \
        > /dev/null 2> "$work/ours.err" || true
    python3 - "$work/stats.json" "$work/time.txt" <<'PY'
import json, sys
try:
    s = json.load(open(sys.argv[1]))
    good = sum(x.get("super_frames", {}).get("accepted", 0) for x in s["services"])
    first = s.get("rf", {}).get("first_frame_seconds", -1)
except Exception:
    good, first = 0, -1
u, sy, rss = open(sys.argv[2]).read().split()[-3:]
print(good, float(u) + float(sy), rss, first)
PY
}

# The peer: prints "good_super_frames cpu_seconds_per_second_of_signal max_rss_kib". welle-cli
# -D dumps each service's sub-channel (.msc); its super frames that pass the firecode and RS, as
# korvo-split -f dabp counts them, are the good ones. The file gets 20 s of nothing appended, and
# the run ends (a '.' on its stdin) once the dumps have stopped growing there, so that its loop
# over the file adds nothing. It reads files at the signal's pace and starts dumping only once it
# has the service list, so its dumps cover the last 6 s or so of the signal.
run_peer() {
    local input=$1 dir=$work/peer padded=$work/peer.u8.iq
    rm -rf "$dir"
    mkdir -p "$dir"
    python3 -c "
import sys
d = open(sys.argv[1], 'rb').read()
open(sys.argv[2], 'wb').write(d + bytes([128]) * (2 * 2048000 * 20))" "$input" "$padded"
    local fifo=$dir/stdin
    mkfifo "$fifo"
    (cd "$dir" && exec welle-cli -f "$padded" -D < "$fifo" > /dev/null 2>&1) &
    local pid=$!
    exec 9> "$fifo"
    local last=-1 same=0 waited=0 size
    while [ $waited -lt 45 ]; do
        sleep 1
        waited=$((waited + 1))
        size=$( (cat "$dir"/*.msc 2> /dev/null || true) | wc -c)
        if [ "$size" = "$last" ] && [ $waited -ge 8 ]; then
            same=$((same + 1))
            [ $same -ge 3 ] && break
        else
            same=0
        fi
        last=$size
    done
    local cpu rss
    cpu=$(awk '{print ($14 + $15) / 100}' "/proc/$pid/stat" 2> /dev/null || echo 0)
    rss=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status" 2> /dev/null || echo 0)
    echo . >&9
    exec 9>&-
    sleep 1
    kill "$pid" 2> /dev/null || true
    wait "$pid" 2> /dev/null || true
    local good=0 msc accepted
    for msc in "$dir"/*.msc; do
        [ -s "$msc" ] || continue
        accepted=$("$split" -f dabp -q --stats - -o /dev/null "$msc" 2> /dev/null |
            python3 -c "import json, sys; print(json.load(sys.stdin)['super_frames']['accepted'])" \
            2> /dev/null || echo 0)
        good=$((good + accepted))
    done
    # It reads a file at the signal's pace: its CPU per second of wall time is per second of signal.
    echo "$good" "$(python3 -c "print($cpu / $waited)")" "$rss"
}

printf "%-14s %8s %10s %8s %9s %9s | %8s %10s %9s\n" case "good" "cpu s/s" "x real" "first s" "RSS MiB" \
    "peer good" "peer cpu" "peer MiB"
# The clean signal's output stays in ours-clean: the reference of the MPEG frames' "exact".
clean_good=$(run_ours "$mux" "$work/ours-clean" | cut -d' ' -f1)
clean_peer=""
[ $peer = 1 ] && clean_peer=$(run_peer "$mux" | cut -d' ' -f1)
for name in "${order[@]}"; do
    input=$(input_for "$name")
    read -r good cpu rss first < <(run_ours "$input")
    fraction=$(python3 -c "print(f'{min($good / $clean_good, 1) * 100:.1f}%' if $clean_good else 'n/a')")
    per_second=$(python3 -c "print(f'{$cpu / $signal_seconds:.4f}')")
    real=$(python3 -c "print(f'{$signal_seconds / $cpu:.0f}x' if $cpu > 0 else 'n/a')")
    mib=$(python3 -c "print(f'{$rss / 1024:.0f}')")
    peer_good="-" peer_cpu="-" peer_mib="-"
    if [ $peer = 1 ]; then
        read -r pgood pcpu prss < <(run_peer "$input")
        peer_good=$(python3 -c "print(f'{min($pgood / $clean_peer, 1) * 100:.1f}%' if $clean_peer else 'n/a')")
        peer_cpu=$(python3 -c "print(f'{$pcpu:.3f}')")
        peer_mib=$(python3 -c "print(f'{$prss / 1024:.0f}')")
    fi
    if [ -n "${KORVO_BY_SERVICE:-}" ]; then
        python3 - "$name" "$work/stats.json" "$work/peer" "$split" "$work/ours-clean" \
            bench/rf/mp2_frames.py >> "$KORVO_BY_SERVICE" <<'PY'
import json, os, subprocess, sys
name, stats, peer, split, clean, mp2_frames = sys.argv[1:7]
try:
    services = json.load(open(stats))["services"]
except Exception:
    services = []
ours = {s["label"].strip(): s.get("super_frames", {}).get("accepted", 0) for s in services}
theirs = {}
def mpeg(stream, label):
    # (crc, exact) frames of a DAB (MPEG) service against the clean signal's output.
    reference = [os.path.join(clean, f) for f in os.listdir(clean) if f.endswith(".mp2")
                 and f.split("-", 1)[1][:-4] == label.lower().replace(" ", "-")]
    if not stream or not os.path.exists(stream) or not reference:
        return 0, 0
    out = subprocess.run(["python3", mp2_frames, stream, reference[0]], capture_output=True,
                         text=True).stdout.split()
    return (int(out[1]), int(out[2])) if len(out) == 3 else (0, 0)
for s in services:
    if s.get("type") == "DAB":
        label = s["label"].strip()
        del ours[label]
        ours[label + ":crc"], ours[label + ":exact"] = mpeg(s.get("file"), label)
if os.path.isdir(peer):
    for f in os.listdir(peer):
        if f.endswith(".msc") and f[:-4].strip() + ":crc" in ours:
            label = f[:-4].strip()
            theirs[label + ":crc"], theirs[label + ":exact"] = mpeg(os.path.join(peer, f), label)
        elif f.endswith(".msc"):
            out = subprocess.run([split, "-f", "dabp", "-q", "--stats", "-", "-o", "/dev/null",
                                  os.path.join(peer, f)], capture_output=True, text=True).stdout
            try:
                theirs[f[:-4].strip()] = json.loads(out)["super_frames"]["accepted"]
            except Exception:
                theirs[f[:-4].strip()] = 0
for label in sorted(set(ours) | set(theirs)):
    print(name, label.replace(" ", "_"), ours.get(label, 0), theirs.get(label, "-"))
PY
    fi
    printf "%-14s %8s %10s %8s %9s %9s | %8s %10s %9s\n" "$name" "$fraction" "$per_second" "$real" \
        "$first" "$mib" "$peer_good" "$peer_cpu" "$peer_mib"
done

#!/usr/bin/env bash
# TII in a single-frequency network, against the peer receiver (welle-cli, Debian's welle.io):
# the second ensemble's recording (TII main 12, sub 5) and a second transmitter made from it by
# the tests' channel (bench/rf/air_impair --sfn: main 41, sub 2, 6 dB down, 40 us later), then
# white noise at each SNR. Per SNR, ours then the peer:
#
#   bench/rf/air_tii.sh [SNR...]        (default: 30 20 15 12 10 8)
#
# Ours: the `rf.tii` of korvo-split --all --stats (main, sub, level dB, delay us against the
# strongest). The peer: the `tii` of its web server's mux.json (pattern = main, comb = sub, its
# delay and error), read 14 s into the signal while it plays the file at the signal's pace.
#
# Environment: KORVO_BUILD (default build/release, else build/default), KORVO_LAB2_IQ (default
# ../shared/fixtures/rf/lab2.u8.iq), KORVO_BENCH_DIR (default /tmp/korvo-air-tii), KORVO_SFN
# (air_impair's --sfn value, default 12:5:41:2:-6:40), KORVO_PEER_PORT (default 18290),
# KORVO_NO_PEER=1 skips the peer.
set -euo pipefail
cd "$(dirname "$0")/../.."

# shellcheck source=bench/rf/air_tools.sh
. bench/rf/air_tools.sh
lab2=${KORVO_LAB2_IQ:-../shared/fixtures/rf/lab2.u8.iq}
work=${KORVO_BENCH_DIR:-/tmp/korvo-air-tii}
sfn=${KORVO_SFN:-12:5:41:2:-6:40}
port=${KORVO_PEER_PORT:-18290}
[ -f "$lab2" ] || { echo "air_tii: $lab2 is absent; nothing to measure" >&2; exit 0; }
peer=1
if [ "${KORVO_NO_PEER:-}" = 1 ] || ! command -v welle-cli > /dev/null || ! command -v curl > /dev/null; then
    peer=0
fi
mkdir -p "$work"
snrs=(30 20 15 12 10 8)
[ $# -gt 0 ] && snrs=("$@")

ours() {
    rm -f "$work/stats.json"
    "$split" --all --container raw -q --stats "$work/stats.json" -o "$work/ours" "$1" > /dev/null 2>&1 || true
    python3 - "$work/stats.json" <<'PY'
import json, sys
try:
    rf = json.load(open(sys.argv[1]))["rf"]
except Exception:
    print("no stats"); sys.exit()
print("snr %.1f dB: " % rf["snr_db"] + ("; ".join(
    "%d/%d %.1f dB %.1f us" % (t["main"], t["sub"], t["level_db"], t["delay_us"]) for t in rf["tii"])
    or "none"))
PY
}

theirs() {
    (cd "$work" && exec welle-cli -f "$1" -w "$port" -C 1 > /dev/null 2>&1) &
    local pid=$!
    sleep 14
    curl -s "http://localhost:$port/mux.json" > "$work/mux.json" || true
    kill "$pid" 2> /dev/null || true
    wait "$pid" 2> /dev/null || true
    python3 - "$work/mux.json" <<'PY'
import json, sys
try:
    d = json.load(open(sys.argv[1]))
except Exception:
    print("no answer"); sys.exit()
snr = d.get("demodulator", {}).get("snr", "?")
print("snr %s: " % snr + ("; ".join(
    "%d/%d delay %s (%s km) error %s" % (t["pattern"], t["comb"], t["delay"], t["delay_km"], t["error"])
    for t in d.get("tii", [])) or "none"))
PY
}

for snr in "${snrs[@]}"; do
    file=$work/sfn-$snr.u8.iq
    [ -f "$file" ] || "$impair" "$lab2" "$file" --sfn "$sfn" --snr "$snr" --seed 1
    echo "SNR $snr dB, ours:  $(ours "$file")"
    [ $peer = 1 ] && echo "SNR $snr dB, peer:  $(theirs "$file")"
done

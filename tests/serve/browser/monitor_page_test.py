#!/usr/bin/python3
"""The monitor's page in a real browser (headless Chromium through Selenium), and its metrics read
by a Prometheus text parser.

1. An ensemble from the independent multiplexer (../shared/fixtures/mux/mux.eti) is fed to the
   monitor's stdin at real time; the page shows its 4 services with their labels; the listen button
   plays (the audio element's time moves on and an analyser node hears non-silent samples); once
   the test stops one sub-channel (its bytes replaced, the frame's checksum kept valid) the page
   marks that service lost while the others stay on air.
2. The same ensemble as EDI with PFT fragments (../shared/fixtures/mux/mux-pft.edi) sent over UDP
   on loopback at real time, one datagram per fragment: the page shows the 4 services with their
   labels and the input's EDI counts.
3. The PAD stream from the independent encoder chain (../shared/fixtures/pad/), wrapped in an
   ensemble by korvo-gen, read at real time: its label with DL Plus and a slide appear on the page,
   and the slide's bytes are one of the encoder's files.

Exit 77 (skipped) when the fixtures, Chromium or Selenium are missing."""

import argparse
import hashlib
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

SKIP = 77
ETI_FRAME = 6144


def skip(reason):
    print("SKIPPED: " + reason)
    sys.exit(SKIP)


try:
    from selenium import webdriver
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    skip("python3-selenium is not installed")
try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:
    skip("python3-prometheus-client is not installed")


def crc16(data):
    """CRC-16 CCITT, preset 0xFFFF, complemented: the ETI-NI header and MST checksum."""
    crc = 0xFFFF
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else crc << 1
            crc &= 0xFFFF
    return crc ^ 0xFFFF


def silence_subchannel(frame, subchannel):
    """The frame with one sub-channel's bytes replaced by zeros and its MST CRC made valid again."""
    frame = bytearray(frame)
    nst = frame[5] & 0x7F
    ficf = frame[5] >> 7
    mid = (frame[6] >> 3) & 3
    fic_bytes = (128 if mid == 3 else 96) if ficf else 0
    mst = 8 + 4 * nst + 4
    pos = mst + fic_bytes
    for i in range(nst):
        stc = frame[8 + 4 * i: 12 + 4 * i]
        scid = stc[0] >> 2
        stl = ((stc[2] & 3) << 8) | stc[3]
        if scid == subchannel:
            frame[pos: pos + 8 * stl] = bytes(8 * stl)
        pos += 8 * stl
    crc = crc16(frame[mst:pos])
    frame[pos] = crc >> 8
    frame[pos + 1] = crc & 0xFF
    return bytes(frame)


def start_monitor(monitor, args, stdin=subprocess.DEVNULL, feed=None):
    process = subprocess.Popen([monitor, "--http", "127.0.0.1:0"] + args, stdin=stdin,
                               stderr=subprocess.PIPE, text=False)
    if feed is not None:
        # The monitor reads the ensemble's FIC before it listens: feed it from now on.
        threading.Thread(target=feed, args=(process,), daemon=True).start()
    line = process.stderr.readline().decode()
    if not line.startswith("listening on "):
        raise SystemExit("korvo-monitor did not listen: " + line)
    # The rest of stderr is drained so the program never blocks on it.
    threading.Thread(target=process.stderr.read, daemon=True).start()
    return process, line.split("listening on ")[1].strip()


def browser():
    options = Options()
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                 "--autoplay-policy=no-user-gesture-required", "--mute-audio"):
        options.add_argument(flag)
    options.binary_location = "/usr/bin/chromium"
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def wait(driver, what, condition, seconds=60):
    print("waiting for " + what, flush=True)
    try:
        return WebDriverWait(driver, seconds, poll_frequency=0.2).until(lambda d: condition(d))
    except Exception as error:
        raise SystemExit("FAILED: " + what + " (" + type(error).__name__ + ")")


def check_metrics(base):
    text = urllib.request.urlopen(base + "metrics", timeout=10).read().decode()
    families = {family.name: family for family in text_string_to_metric_families(text)}
    for name in ("korvo_service_super_frames", "korvo_service_rs_corrected",
                 "korvo_service_loudness_lufs", "korvo_input_eti_frames", "korvo_service_on_air"):
        if name not in families:
            raise SystemExit("FAILED: /metrics has no family " + name)
    sids = {sample.labels["sid"] for sample in families["korvo_service_super_frames"].samples}
    if sids != {"0x4A01", "0x4A02", "0x4A03", "0x4A04"}:
        raise SystemExit("FAILED: /metrics names the services " + str(sorted(sids)))


def multiplexer_page(driver, monitor, fixtures):
    eti = open(os.path.join(fixtures, "mux", "mux.eti"), "rb").read()
    frames = [eti[i: i + ETI_FRAME] for i in range(0, len(eti), ETI_FRAME)]
    stop_subchannel = threading.Event()
    done = threading.Event()

    def feed(process):
        # Real time: one ETI frame every 24 ms, the recording looped.
        start = time.monotonic()
        n = 0
        try:
            while not done.is_set():
                frame = frames[n % len(frames)]
                if stop_subchannel.is_set():
                    frame = silence_subchannel(frame, 4)
                process.stdin.write(frame)
                process.stdin.flush()
                n += 1
                delay = start + n * 0.024 - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
        except (BrokenPipeError, ValueError):
            pass

    process, base = start_monitor(monitor, ["--speed", "1", "-"], stdin=subprocess.PIPE,
                                  feed=feed)
    try:
        driver.get(base)
        labels = ["Alpha 128", "Bravo 32", "Charlie 24", "Delta 72"]
        wait(driver, "the four services with their labels",
             lambda d: [e.text for e in d.find_elements(By.CSS_SELECTOR, ".service .label")] ==
             labels)
        wait(driver, "every service on air",
             lambda d: all(e.get_attribute("data-state") == "on air"
                           for e in d.find_elements(By.CSS_SELECTOR, ".service")))
        wait(driver, "a dynamic label on the page",
             lambda d: d.find_element(By.CSS_SELECTOR, "#service-0x4A01 .dls").text != "")
        check_metrics(base)

        # Listening: the element's time advances and an analyser hears the audio.
        driver.execute_script("""
            const audio = document.getElementById('audio-0x4A01');
            window.korvoLevel = 0;
            audio.addEventListener('playing', () => {
              const context = new AudioContext();
              const source = context.createMediaElementSource(audio);
              const analyser = context.createAnalyser();
              source.connect(analyser);
              analyser.connect(context.destination);
              const samples = new Float32Array(analyser.fftSize);
              setInterval(() => {
                analyser.getFloatTimeDomainData(samples);
                let peak = 0;
                for (const s of samples) peak = Math.max(peak, Math.abs(s));
                window.korvoLevel = Math.max(window.korvoLevel, peak);
              }, 50);
            }, { once: true });
        """)
        driver.find_element(By.CSS_SELECTOR, "#service-0x4A01 .listen").click()
        wait(driver, "the audio element's time advancing",
             lambda d: d.execute_script(
                 "return document.getElementById('audio-0x4A01').currentTime") > 1.0)
        wait(driver, "non-silent samples in the analyser",
             lambda d: d.execute_script("return window.korvoLevel") > 0.01)

        # One sub-channel stops: its service is lost, the others stay on air.
        stop_subchannel.set()
        wait(driver, "Delta 72 marked lost",
             lambda d: d.find_element(By.ID, "service-0x4A04").get_attribute("data-state") ==
             "lost")
        states = [e.get_attribute("data-state")
                  for e in driver.find_elements(By.CSS_SELECTOR, ".service")]
        if states[:3] != ["on air"] * 3:
            raise SystemExit("FAILED: the other services' states " + str(states))
    finally:
        done.set()
        process.terminate()
        process.wait(timeout=30)


def pft_fragments(data):
    """The PFT fragments of a recording in chunks of one AF packet's worth (Fcount of them), in
    the recording's order (a sender may interleave the fragments of several packets)."""
    fragments, at = [], 0
    while at + 12 <= len(data):
        if data[at: at + 2] != b"PF":
            raise SystemExit("FAILED: no PFT fragment at byte %d of mux-pft.edi" % at)
        word = (data[at + 10] << 8) | data[at + 11]
        size = 12 + (2 if word & 0x8000 else 0) + (4 if word & 0x4000 else 0) + 2 + (word & 0x3FFF)
        fragments.append(data[at: at + size])
        at += size
    count = int.from_bytes(fragments[0][7:10], "big")
    return [fragments[i: i + count] for i in range(0, len(fragments), count)]


def udp_port_bound(port):
    for table in ("/proc/net/udp", "/proc/net/udp6"):
        try:
            lines = open(table).read().splitlines()[1:]
        except OSError:
            continue
        if any(int(line.split()[1].split(":")[1], 16) == port for line in lines):
            return True
    return False


def pft_over_udp_page(driver, monitor, fixtures):
    packets = pft_fragments(open(os.path.join(fixtures, "mux", "mux-pft.edi"), "rb").read())
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    done = threading.Event()

    def send():
        # Real time: one AF packet (an ETI frame, 24 ms) at a time, each fragment a datagram;
        # the recording sent again at its end.
        out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        start, n = time.monotonic(), 0
        while not done.is_set():
            for fragment in packets[n % len(packets)]:
                out.sendto(fragment, ("127.0.0.1", port))
            n += 1
            delay = start + n * 0.024 - time.monotonic()
            if delay > 0:
                time.sleep(delay)
        out.close()

    process = subprocess.Popen([monitor, "--http", "127.0.0.1:0", "udp://127.0.0.1:%d" % port],
                               stdin=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 30
        while not udp_port_bound(port):
            if time.monotonic() > deadline or process.poll() is not None:
                raise SystemExit("FAILED: korvo-monitor did not bind udp port %d" % port)
            time.sleep(0.05)
        threading.Thread(target=send, daemon=True).start()
        line = process.stderr.readline().decode()
        if not line.startswith("listening on "):
            raise SystemExit("korvo-monitor did not listen: " + line)
        threading.Thread(target=process.stderr.read, daemon=True).start()
        base = line.split("listening on ")[1].strip()
        driver.get(base)
        labels = ["Alpha 128", "Bravo 32", "Charlie 24", "Delta 72"]
        wait(driver, "the four services over UDP with their labels",
             lambda d: [e.text for e in d.find_elements(By.CSS_SELECTOR, ".service .label")] ==
             labels)
        wait(driver, "every service on air over UDP",
             lambda d: all(e.get_attribute("data-state") == "on air"
                           for e in d.find_elements(By.CSS_SELECTOR, ".service")))
        # The last minute's window follows the stream: its count of super frames grows.
        cell = "#service-0x4A02 tr[data-row=super_frames] td:nth-child(2)"
        first = int(wait(driver, "a count in the last minute's window",
                         lambda d: d.find_element(By.CSS_SELECTOR, cell).text.isdigit() and
                         d.find_element(By.CSS_SELECTOR, cell).text))
        wait(driver, "the last minute's window moving on",
             lambda d: int(d.find_element(By.CSS_SELECTOR, cell).text) > first)
        wait(driver, "the input's EDI counts on the page",
             lambda d: "PFT fragments" in d.find_element(By.ID, "input-edi").text and
             "datagrams" in d.find_element(By.ID, "input-health").text)
    finally:
        done.set()
        process.terminate()
        process.wait(timeout=30)


def pad_page(driver, monitor, gen, fixtures, scratch):
    eti = os.path.join(scratch, "pad.eti")
    subprocess.run([gen, "-f", "eti", "--services", "0", "--dabp-service",
                    os.path.join(fixtures, "pad", "pad.dabp") + ":72:Pad Radio", "-n", "500",
                    "-o", eti], check=True)
    process, base = start_monitor(monitor, ["--speed", "1", "--loop", eti])
    try:
        driver.get(base)
        wait(driver, "the label with its DL Plus artist and title",
             lambda d: d.find_element(By.CSS_SELECTOR, ".service .dlplus").text ==
             "Korvo Quartet – Morning Light")
        image = wait(driver, "a slide on the page",
                     lambda d: d.find_element(By.CSS_SELECTOR, ".service img.slide")
                     if d.find_element(By.CSS_SELECTOR, ".service img.slide").get_attribute(
                         "src") else False)
        loaded = wait(driver, "the slide decoded by the browser",
                      lambda d: d.execute_script(
                          "const i = document.querySelector('.service img.slide');"
                          "return i.complete && i.naturalWidth > 0 ? i.src : false;"))
        body = urllib.request.urlopen(loaded, timeout=10).read()
        digest = hashlib.sha256(body).hexdigest()
        sources = {hashlib.sha256(open(os.path.join(fixtures, "pad", "slides", name), "rb").read())
                   .hexdigest() for name in os.listdir(os.path.join(fixtures, "pad", "slides"))}
        if digest not in sources:
            raise SystemExit("FAILED: the slide's bytes are none of the encoder's files")
        if image.get_attribute("data-sha256") != digest:
            raise SystemExit("FAILED: the page's slide is not the one served")
    finally:
        process.terminate()
        process.wait(timeout=30)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--monitor", required=True)
    parser.add_argument("--gen", required=True)
    parser.add_argument("--fixtures", required=True)
    args = parser.parse_args()
    for needed in ("mux/mux.eti", "mux/mux-pft.edi", "pad/pad.dabp"):
        if not os.path.exists(os.path.join(args.fixtures, needed)):
            skip("the fixture " + needed + " is not present in " + args.fixtures)
    if not os.path.exists("/usr/bin/chromium") or not os.path.exists("/usr/bin/chromedriver"):
        skip("chromium and chromium-driver are not installed")
    driver = browser()
    try:
        with tempfile.TemporaryDirectory() as scratch:
            multiplexer_page(driver, args.monitor, args.fixtures)
            pft_over_udp_page(driver, args.monitor, args.fixtures)
            pad_page(driver, args.monitor, args.gen, args.fixtures, scratch)
    finally:
        driver.quit()
    print("monitor page: 3 passed, 0 failed")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""bench/ssml: its analysis on signals whose answer is known, then
bench/ssml --quick against the build: it exits 0 and prints, for every
engine, a row of each measurement with a figure read from the audio, the
break rows' targets as round-half-up(ms x rate / 1000) at the engine's rate,
and both refusals answered "invalid ssml".

    tests/scripts/bench_ssml_test.py SOURCE_DIR BUILD_DIR
"""

import importlib.machinery
import importlib.util
import math
import os
import re
import subprocess
import sys
from array import array

ENGINES = ["espeak-ng", "flite", "Festival HTS", "Festival diphone"]
# Every engine's table holds at least one row starting with each of these.
ROWS = ["break ", "prosody rate=", "prosody pitch=", "prosody volume=", "\"volume\": ",
        "mark ", "say-as characters: letters heard, language model",
        "say-as characters: letters heard, letters grammar", "voice change to "]

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def load(path):
    loader = importlib.machinery.SourceFileLoader("bench_ssml", path)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader("bench_ssml", loader))
    loader.exec_module(module)
    return module


def check_analysis(m):
    rate = 16000
    # Voiced-like tones: five harmonics, a vibrato of 3% at 4 Hz (a steady
    # sine correlates as well at twice its period, and the first best lag
    # would be an octave below).
    for hz in (110.0, 150.0, 210.0):
        phase, tone = 0.0, array("h")
        for i in range(rate // 2):
            phase += 2 * math.pi * hz * (1 + 0.03 * math.sin(2 * math.pi * 4 * i / rate)) / rate
            tone.append(round(sum(3000 / k * math.sin(k * phase) for k in range(1, 6))))
        f0 = m.median_f0(tone, rate)
        check(abs(f0 / hz - 1) < 0.02, f"median_f0 of a {hz} Hz tone is {f0:.1f} Hz")
    check(m.median_f0(array("h", bytes(2 * rate)), rate) == 0, "median_f0 finds a pitch in silence")

    letters, words = m.letter_names(m.MODEL["-dict"])
    cases = [("ABC", "a bee sea", 3), ("ABC", "c b a", 1), ("XYZ", "ex why zee", 3),
             ("ABC", "the cat", 0), ("ABC", "uh bee sea", 2), ("QRS", "you are and some", 1), ("HJK", "", 0)]
    for reference, hypothesis, want in cases:
        got, _ = m.heard_letters(letters, words, reference, hypothesis)
        check(got == want, f"heard_letters({reference!r}, {hypothesis!r}) is {got}, not {want}")

    # A word after 200 ms of digital silence, starting 40 dB under its peak.
    audio = m.Audio.__new__(m.Audio)
    audio.rate = rate
    word = [round(40 * math.sin(i / 3)) for i in range(rate // 50)]
    word += [round(4000 * math.sin(i / 3)) for i in range(rate // 5)]
    audio.samples = array("h", [0] * (rate // 5) + word)
    onset = m.onset_ms(audio, 200, 200)
    check(onset is not None and abs(onset - 200) <= 2, f"onset_ms of a word at 200 ms is {onset}")


def half_up(ms, rate):
    return math.floor(ms * rate / 1000 + 0.5)


def check_run(source, build):
    done = subprocess.run([sys.executable, os.path.join(source, "bench", "ssml"), "--quick", build],
                          capture_output=True, text=True, timeout=900)
    if done.returncode != 0:
        raise SystemExit(f"bench_ssml_test: bench/ssml --quick failed ({done.returncode}): "
                         f"{done.stderr[-2000:]}")
    sections = re.split(r"^## ", done.stdout, flags=re.M)
    tables = {}
    for section in sections[1:]:
        head, _, body = section.partition("\n")
        tables[head] = [line for line in body.splitlines()
                        if line.strip() and not line.startswith(("measurement", "---", "- "))]
    for engine in ENGINES:
        heads = [h for h in tables if h.startswith(engine + ":")]
        if len(heads) != 1:
            failures.append(f"no table for {engine} in:\n{done.stdout}")
            continue
        rate = int(re.search(r", (\d+) Hz$", heads[0]).group(1))
        rows = tables[heads[0]]
        for prefix in ROWS:
            check(any(r.startswith(prefix) for r in rows), f"{engine}: no row {prefix!r}")
        for r in rows:
            # Every figure is read from the audio: the row's second column holds a number.
            columns = re.split(r"\s{2,}", r.strip())
            check(len(columns) >= 3 and re.match(r"-?\d", columns[1]),
                  f"{engine}: a row without a figure: {r!r}")
            b = re.match(r'break (time="([\d.]+)(ms|s)"|strength="([a-z-]+)"): samples added\s+(\d+)\s+(\d+)', r)
            if r.startswith("break "):
                if not b:
                    failures.append(f"{engine}: unreadable break row {r!r}")
                    continue
                if b.group(2):
                    ms = float(b.group(2)) * (1 if b.group(3) == "ms" else 1000)
                    check(int(b.group(6)) == half_up(ms, rate),
                          f"{engine}: the target of {r!r} is not round({ms} ms x {rate} / 1000)")
            if r.startswith("voice change to "):
                check(f"{rate} Hz" in r, f"{engine}: a voice change not at {rate} Hz: {r!r}")
    refusals = [h for h in tables if h.startswith("refusals")]
    if not refusals:
        failures.append("no refusals table")
    else:
        rows = tables[refusals[0]]
        for what in ("entity bomb", "external entity"):
            check(any(r.startswith(what) and "invalid ssml" in r for r in rows),
                  f"no {what} row answered invalid ssml: {rows}")
    check("bench/compare" in done.stdout, "no pointer to bench/compare's SSML burst")
    check(done.stderr == "", f"bench/ssml wrote to stderr: {done.stderr[:500]}")


def main():
    source, build = sys.argv[1:3]
    check_analysis(load(os.path.join(source, "bench", "ssml")))
    check_run(source, build)
    for failure in failures:
        print(f"bench_ssml_test: {failure}", file=sys.stderr)
    if failures:
        sys.exit(1)
    print("bench_ssml_test: ok")


if __name__ == "__main__":
    main()

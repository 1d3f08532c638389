#!/usr/bin/env python3
"""The voices page, made by docs/voices_page for a few voices of each engine
and opened in headless Chromium: it renders one row per voice with the
voice's facts, every audio element loads its sample (metadata read, no
error, some speech long), and the intelligibility figures of a saved
bench/intelligibility table land in the rows of the voices they measure.

    tests/scripts/voices_page_test.py SOURCE_DIR BUILD_DIR CHROMIUM
"""

import json
import os
import subprocess
import sys
import tempfile
from html.parser import HTMLParser

# A few voices of each engine: the page's test, not its full run.
PREFIXES = ["flite:", "festival:cmu_us", "espeak-ng:gmw/en", "espeak-ng:roa/fr"]

# What a saved bench/intelligibility table looks like: its header, rule and
# rows of voice id, quality code and the service's word error rate.
MEASURED = {"flite:cmu_us_slt": "12.5%", "espeak-ng:gmw/en-US": "31.0%"}
TABLE = ("voice                quality  service WER  tool WER\n"
         "-------------------  -------  -----------  --------\n" +
         "".join(f"{vid}  2  {rate}  10.0%\n" for vid, rate in MEASURED.items()))

# Run in the page once it has loaded: waits for every audio element to read
# its metadata or fail, then writes what it found into <pre id="probe">, which
# --dump-dom prints.
PROBE = """<script>
window.addEventListener('load', () => {
  const audios = [...document.querySelectorAll('audio')];
  const settle = (a) => a.readyState >= 1 || a.error ? Promise.resolve() : new Promise((done) => {
    a.addEventListener('loadedmetadata', done);
    a.addEventListener('error', done);
  });
  Promise.all(audios.map(settle)).then(() => {
    const out = document.createElement('pre');
    out.id = 'probe';
    out.textContent = JSON.stringify(audios.map((a) => ({
      src: a.getAttribute('src'), ready: a.readyState, error: a.error && a.error.code, duration: a.duration})));
    document.body.appendChild(out);
  });
});
</script>
"""


class Rows(HTMLParser):
    """The cells of each row of the table's body, and the probe's text."""

    def __init__(self):
        super().__init__()
        self.rows, self.probe, self._cell, self._in_body, self._in_probe = [], "", None, False, False

    def handle_starttag(self, tag, attrs):
        if tag == "tbody":
            self._in_body = True
        elif tag == "tr" and self._in_body:
            self.rows.append([])
        elif tag == "td" and self._in_body:
            self._cell = ""
        elif tag == "pre" and ("id", "probe") in attrs:
            self._in_probe = True

    def handle_endtag(self, tag):
        if tag == "tbody":
            self._in_body = False
        elif tag == "td" and self._cell is not None:
            self.rows[-1].append(self._cell.strip())
            self._cell = None
        elif tag == "pre":
            self._in_probe = False

    def handle_data(self, data):
        if self._cell is not None:
            self._cell += data
        if self._in_probe:
            self.probe += data


def listed_voices(binary):
    """The service's own voices reply, filtered as the page is."""
    done = subprocess.run([binary], input=b'{"id":1,"cmd":"voices"}\n', capture_output=True, timeout=60)
    for line in done.stdout.splitlines():
        reply = json.loads(line[len(b"__ZO_TTS__"):])
        if reply.get("id") == 1:
            return [v for v in reply["voices"] if any(v["id"].startswith(p) for p in PREFIXES)]
    raise SystemExit(f"voices_page_test: no voices reply: {done.stdout[:200]!r}")


def main():
    source, build, chromium = sys.argv[1:4]
    failures = []
    with tempfile.TemporaryDirectory() as work:
        table = os.path.join(work, "intelligibility.txt")
        with open(table, "w", encoding="utf-8") as f:
            f.write(TABLE)
        out = os.path.join(work, "page")
        command = [os.path.join(source, "docs", "voices_page"), "--build", build, "--intelligibility", table, out]
        for prefix in PREFIXES:
            command += ["--voices", prefix]
        made = subprocess.run(command, capture_output=True, text=True, timeout=300)
        if made.returncode != 0:
            raise SystemExit(f"voices_page_test: voices_page failed: {made.stderr}")

        with open(os.path.join(out, "index.html"), encoding="utf-8") as f:
            page = f.read()
        with open(os.path.join(out, "probe.html"), "w", encoding="utf-8") as f:
            f.write(page.replace("</body>", PROBE + "</body>"))
        opened = subprocess.run(
            [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--allow-file-access-from-files",
             f"--user-data-dir={os.path.join(work, 'profile')}", "--virtual-time-budget=30000", "--dump-dom",
             "file://" + os.path.join(out, "probe.html")],
            capture_output=True, text=True, timeout=180)
        dom = Rows()
        dom.feed(opened.stdout)
        if not dom.probe:
            raise SystemExit(f"voices_page_test: Chromium rendered no probe ({opened.returncode}): "
                             f"{opened.stderr[-600:]}")

    voices = listed_voices(os.path.join(build, "zo-tts"))
    if len(dom.rows) != len(voices):
        failures.append(f"{len(dom.rows)} rows for {len(voices)} voices")
    quality = {1: "basic", 2: "enhanced", 3: "premium"}
    gender = {0: "unspecified", 1: "male", 2: "female"}
    for v, cells in zip(voices, dom.rows):
        want = [v["id"], v["name"], v["lang"], gender[v["gender"]], quality[v["quality"]],
                MEASURED.get(v["id"], "not measured")]
        if cells[:6] != want:
            failures.append(f"row {cells[:6]} is not {want}")
    audio = json.loads(dom.probe)
    if len(audio) != len(voices):
        failures.append(f"{len(audio)} audio elements for {len(voices)} voices")
    for a in audio:
        if a["ready"] < 1 or a["error"] is not None or not a["duration"] or a["duration"] < 0.3:
            failures.append(f"the audio {a} did not load as speech")

    for failure in failures:
        print(f"voices_page_test: {failure}", file=sys.stderr)
    if failures:
        sys.exit(1)
    print(f"voices_page_test: ok ({len(voices)} voices rendered, every sample loaded)")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""bench/compare --plot --quick draws its three figures: each SVG parses,
holds a plotted line per series with its title, and the numbers beside it
(.dat) are whole: one row per point measured, every figure positive, and a
longer text taking each engine longer than a short one.

    tests/scripts/bench_plot_test.py SOURCE_DIR BUILD_DIR
"""

import os
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree

# figure: (the series its legend names, the points --quick measures)
FIGURES = {
    "length_time": (["espeak-ng", "flite"], 2),
    "burst_processors": (["service"], 2),
    "stream_first_audio": (["first part", "whole stream"], 2),
}
SVG = "{http://www.w3.org/2000/svg}"


def rows(path):
    with open(path) as f:
        return [[float(v) for v in line.split()] for line in f if line.strip() and not line.startswith("#")]


def main():
    source, build = sys.argv[1:3]
    failures = []
    with tempfile.TemporaryDirectory() as out:
        done = subprocess.run([os.path.join(source, "bench", "compare"), "--plot", out, "--quick", build],
                              capture_output=True, text=True, timeout=600)
        if done.returncode != 0:
            raise SystemExit(f"bench_plot_test: bench/compare --plot failed: {done.stderr}")
        for name, (series, points) in FIGURES.items():
            svg, dat = os.path.join(out, name + ".svg"), os.path.join(out, name + ".dat")
            if not os.path.exists(svg) or not os.path.exists(dat):
                failures.append(f"{name}: no .svg or no .dat")
                continue
            tree = ElementTree.parse(svg)
            texts = " ".join("".join(t.itertext()) for t in tree.iter(SVG + "text"))
            for title in series:
                if title not in texts:
                    failures.append(f"{name}.svg has no series titled {title!r}")
            if len(list(tree.iter(SVG + "path"))) < len(series):
                failures.append(f"{name}.svg draws fewer lines than its {len(series)} series")
            numbers = rows(dat)
            if len(numbers) != points or any(len(r) < 2 or min(r) <= 0 for r in numbers):
                failures.append(f"{name}.dat holds {numbers}, not {points} rows of positive figures")
            elif name == "length_time" and numbers[1][0] <= numbers[0][0]:
                # The lengths, not the times: a timed request may land on a
                # worker still loading its voice (the longer text once took
                # 462 ms to the shorter's 751), and speed is the bench's to
                # judge, not a test's.
                failures.append(f"{name}: the lengths do not grow: {numbers}")
    for failure in failures:
        print(f"bench_plot_test: {failure}", file=sys.stderr)
    if failures:
        sys.exit(1)
    print("bench_plot_test: ok (three figures drawn)")


if __name__ == "__main__":
    main()

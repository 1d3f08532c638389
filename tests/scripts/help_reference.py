#!/usr/bin/env python3
"""`zo-tts --help` and `zo-say --help` keep in step with the reference pages:
every request member of the table in docs/zo-tts.1.md is listed under the
help's "Request members:" and every one listed there is in the table; the
same for the errors; every option of the table in docs/zo-say.1.md is in
zo-say's help and every option the help shows is in the table.

    tests/scripts/help_reference.py SOURCE_DIR ZO_TTS_BINARY ZO_SAY_BINARY
"""

import os
import re
import subprocess
import sys


def table(page, first_header):
    """The first cells of the Markdown table whose header starts with
    `| first_header |`, one list of the code spans in each first cell."""
    rows, inside = [], False
    for line in page.splitlines():
        if line.startswith(f"| {first_header} |"):
            inside = True
            continue
        if inside:
            if not line.startswith("|"):
                break
            cell = line.split("|")[1]
            if set(cell.strip()) <= set("-"):
                continue
            rows.append(re.findall(r"`([^`]+)`", cell))
    if not rows:
        raise SystemExit(f"help_reference: no table headed '{first_header}'")
    return rows


def help_text(binary):
    done = subprocess.run([binary, "--help"], capture_output=True, text=True, timeout=30)
    if done.returncode != 0 or done.stderr:
        raise SystemExit(f"help_reference: {binary} --help: status {done.returncode}, {done.stderr!r}")
    return done.stdout


def section(text, heading):
    """The lines after `heading` up to the next blank line."""
    lines = text.splitlines()
    if heading not in lines:
        return []
    at = lines.index(heading) + 1
    out = []
    while at < len(lines) and lines[at].strip():
        out.append(lines[at])
        at += 1
    return out


def main():
    source, tts, say = sys.argv[1:4]
    failures = []
    read = lambda name: open(os.path.join(source, "docs", name), encoding="utf-8").read()

    # The service: request members and errors.
    reference = read("zo-tts.1.md")
    members = [cells[0] for cells in table(reference, "member | value") if cells]
    tts_help = help_text(tts)
    listed = [line.split()[0] for line in section(tts_help, "Request members:") if line.startswith("  ") and
              not line.startswith("   ")]
    for member in members:
        if member not in listed:
            failures.append(f"zo-tts --help does not list the request member {member}")
    for member in listed:
        if member not in members:
            failures.append(f"zo-tts --help lists {member}, which the reference's member table does not have")
    errors = [cells[0] for cells in table(reference, "error") if cells]
    said = re.findall(r'"([^"]+)"', next((l for l in tts_help.splitlines() if l.startswith("Errors:")), ""))
    if sorted(errors) != sorted(said):
        failures.append(f"zo-tts --help names the errors {said}, the reference {errors}")

    # zo-say: its options.
    options = [name.split()[0] for cells in table(read("zo-say.1.md"), "option") for name in cells]
    say_help = help_text(say)
    shown = set(re.findall(r"^\s+(?:(-\w), )?(--[\w-]+)", say_help, re.M))
    shown_names = {name for pair in shown for name in pair if name}
    for option in options:
        if option not in shown_names:
            failures.append(f"zo-say --help does not show {option}")
    for option in sorted(shown_names):
        if option not in options:
            failures.append(f"zo-say --help shows {option}, which zo-say(1)'s option table does not have")

    for failure in failures:
        print(f"help_reference: {failure}", file=sys.stderr)
    if failures:
        sys.exit(1)
    print(f"help_reference: ok ({len(members)} members, {len(errors)} errors, {len(options)} options)")


if __name__ == "__main__":
    main()

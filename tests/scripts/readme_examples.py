#!/usr/bin/env python3
"""The README's examples run as shown, as a person types them:

- every `$ command` line of a ```sh block runs (the block's commands in
  order, in one empty folder, `./build/` standing for this build) and prints
  exactly the lines shown under it, standard output and standard error
  together; in a shown line `"ms":N` stands for any number and a closing
  `..."}` for the rest of a base64 string;
- every ```python and ```js block runs in an empty folder of its own, finding
  the service as its comment says, writes nothing to standard error, and
  leaves a WAV of speech there;
- the README's test command is the one CI runs (.ci/run).

    tests/scripts/readme_examples.py SOURCE_DIR ZO_TTS_BINARY
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

MS = re.escape('"ms":') + r"\d+"


def blocks(readme):
    """(language, [lines]) for each fenced block, in order."""
    found, language, lines = [], None, []
    for line in readme.splitlines():
        if language is None:
            if line.startswith("```"):
                language, lines = line[3:].strip(), []
        elif line.startswith("```"):
            found.append((language, lines))
            language = None
        else:
            lines.append(line)
    return found


def shown_pattern(line):
    """The regular expression a shown output line stands for."""
    pattern = re.escape(line)
    pattern = re.sub(re.escape(re.escape('"ms":')) + r"\d+", lambda _: MS, pattern)
    tail = re.escape('..."}')
    if pattern.endswith(tail):
        pattern = pattern[: -len(tail)] + r'[A-Za-z0-9+/=]*"\}'
    return pattern + r"\Z"


def commands(lines):
    """[(command, [shown lines])] of a shell block's `$ ` lines."""
    steps = []
    for line in lines:
        if line.startswith("$ "):
            steps.append((line[2:], []))
        elif steps:
            steps[-1][1].append(line)
    return steps


def is_speech(path):
    with open(path, "rb") as f:
        head = f.read(44)
    return head[:4] == b"RIFF" and head[8:12] == b"WAVE" and os.path.getsize(path) > 1000


def main():
    source, binary = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    build = os.path.dirname(binary)
    with open(os.path.join(source, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    failures = []
    env = dict(os.environ, ZO_TTS=binary, ZO_TTS_BINARY=binary,
               PYTHONPATH=os.path.join(source, "clients", "python", "src"), PYTHONDONTWRITEBYTECODE="1")
    ran = {"sh": 0, "python": 0, "js": 0}

    all_blocks = blocks(readme)
    for language, lines in all_blocks:
        if language == "sh":
            steps = commands(lines)
            if not steps:
                continue
            with tempfile.TemporaryDirectory() as work:
                for command, shown in steps:
                    typed = command.replace("./build/", build + "/")
                    done = subprocess.run(["bash", "-c", typed], cwd=work, env=env, stdin=subprocess.DEVNULL,
                                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
                    ran["sh"] += 1
                    printed = done.stdout.decode(errors="replace").splitlines()
                    if done.returncode != 0:
                        failures.append(f"`{command}` exited with {done.returncode}: {printed[:5]}")
                        continue
                    if len(printed) != len(shown) or not all(
                            re.match(shown_pattern(s), p) for s, p in zip(shown, printed)):
                        failures.append(f"`{command}` printed\n  " + "\n  ".join(p[:160] for p in printed) +
                                        "\nnot what the README shows:\n  " + "\n  ".join(shown))
        elif language in ("python", "js"):
            code = "\n".join(lines) + "\n"
            with tempfile.TemporaryDirectory() as work:
                if language == "python":
                    script, runner = os.path.join(work, "example.py"), [sys.executable]
                else:
                    node = shutil.which("node")
                    if node is None:
                        failures.append("node is not installed: the Node example cannot run")
                        continue
                    code = code.replace("'./clients/node/index.js'",
                                        repr(os.path.join(source, "clients", "node", "index.js")))
                    script, runner = os.path.join(work, "example.mjs"), [node]
                with open(script, "w", encoding="utf-8") as f:
                    f.write(code)
                done = subprocess.run(runner + [script], cwd=work, env=env, stdin=subprocess.DEVNULL,
                                      capture_output=True, timeout=120)
                ran[language] += 1
                first = lines[0] if lines else ""
                if done.returncode != 0 or done.stderr:
                    failures.append(f"the {language} example ({first}) failed ({done.returncode}): "
                                    f"{done.stderr.decode(errors='replace')[-600:]}")
                    continue
                wavs = [n for n in os.listdir(work) if n.endswith(".wav")]
                if not wavs or not all(is_speech(os.path.join(work, n)) for n in wavs):
                    failures.append(f"the {language} example ({first}) wrote no WAV of speech: {wavs}")

    # The test command on the README's first screen is the one CI runs.
    setup = [line for language, lines in all_blocks if language == "sh" for line in lines
             if not line.startswith("$ ")]
    test_line = next((line for line in setup if line.startswith("./zo-dev test")), None)
    with open(os.path.join(source, ".ci", "run"), encoding="utf-8") as f:
        ci = f.read()
    if test_line is None:
        failures.append("the README shows no ./zo-dev test command")
    elif not re.search(r"^exec \./zo-dev test$", ci, re.M):
        failures.append(".ci/run does not run the README's ./zo-dev test")
    if not any(line.startswith("./zo-dev run") for line in setup):
        failures.append("the README shows no ./zo-dev run command")

    for what, count in ran.items():
        if count == 0:
            failures.append(f"the README has no {what} example that ran")
    for failure in failures:
        print(f"readme_examples: {failure}", file=sys.stderr)
    if failures:
        sys.exit(1)
    print(f"readme_examples: ok ({ran['sh']} commands, {ran['python']} Python and {ran['js']} JavaScript examples)")


if __name__ == "__main__":
    main()

#!/usr/bin/env bash
# The README's first example and its Python example work as a person types
# them: the shell line prints the ready line and the reply, and the Python
# program, run from a folder other than the checkout, finds the service and
# writes its WAV.
#   tests/scripts/readme_examples.sh SOURCE_DIR ZO_TTS_BINARY
set -euo pipefail
readme="$1/README.md"
binary=$(cd "$(dirname "$2")" && pwd -P)/$(basename "$2")
work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT
fail() { echo "readme_examples: $*" >&2; exit 1; }

# The first shell line of the README that starts a service, as typed after
# its prompt, with the checkout's build/zo-tts standing for this build's.
line=$(grep -m1 '^\$ .*\./build/zo-tts' "$readme") || fail "no shell example in the README"
command=${line#\$ }
command=${command//.\/build\/zo-tts/$binary}
(cd "$work" && bash -c "$command") >"$work/shell.out" 2>"$work/shell.err" </dev/null ||
  fail "the shell example failed: $(cat "$work/shell.err")"
[ ! -s "$work/shell.err" ] || fail "the shell example wrote to stderr: $(cat "$work/shell.err")"
mapfile -t replies <"$work/shell.out"
[ "${#replies[@]}" -eq 2 ] || fail "the shell example printed ${#replies[@]} lines, not the ready line and a reply"
[ "${replies[0]}" = '__ZO_TTS__{"ready":true}' ] || fail "first line: ${replies[0]}"
id=$(grep -o '"id":[0-9]*' <<<"$command" | head -1)
[[ "${replies[1]}" == "__ZO_TTS__{${id},\"ok\":true,"* ]] || fail "reply: ${replies[1]:0:120}"

# The Python example under "From any other language", run from an empty
# folder with ZO_TTS naming the service, as its comment says.
awk '/^## From any other language/ {inside = 1} inside && /^```python/ {code = 1; next}
     code && /^```/ {exit} code {print}' "$readme" >"$work/example.py"
[ -s "$work/example.py" ] || fail "no Python example in the README"
(cd "$work" && ZO_TTS="$binary" python3 example.py) </dev/null 2>"$work/python.err" ||
  fail "the Python example failed: $(cat "$work/python.err")"
wav=$(find "$work" -maxdepth 1 -name '*.wav' | head -1)
[ -n "$wav" ] || fail "the Python example wrote no WAV"
[ "$(head -c 4 "$wav")" = RIFF ] && [ "$(stat -c %s "$wav")" -gt 1000 ] || fail "$wav is no WAV of speech"
echo "readme_examples: ok"

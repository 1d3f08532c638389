#!/usr/bin/env bash
# install_layout_test.sh CMAKE BUILD_DIR: installs the build with
# `cmake --install` under two prefixes (one with a space in it), checks the
# layout, then runs each installed zo-tts through the installed zo-say, which
# must find the service beside itself and the service its worker in
# ../libexec/zo-tts/; the tree is moved afterwards and must still speak.
set -euo pipefail
cmake=$1 build=$2
unset ZO_TTS_BINARY
work=$(mktemp -d "${TMPDIR:-/tmp}/zo-install-test-XXXXXX")
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "install layout: $*" >&2; failed=1; }

expected=(bin/zo-tts bin/zo-say libexec/zo-tts/zo-tts-worker share/man/man1/zo-tts.1.gz
  share/man/man1/zo-say.1.gz share/doc/zo-tts/README.md share/doc/zo-tts/LICENSE share/doc/zo-tts/copyright
  lib/python3/dist-packages/zo_tts/__init__.py lib/python3/dist-packages/zo_tts/client.py)

# speaks PREFIX: the installed commands answer and speak, quietly.
speaks() {
  local prefix=$1 out err
  out=$("$prefix/bin/zo-tts" --version) || fail "$prefix: zo-tts --version failed"
  [[ $out == "zo-tts "* ]] || fail "$prefix: zo-tts --version printed '$out'"
  if ! "$prefix/bin/zo-say" -q --voice flite:cmu_us_kal -o "$work/hello.wav" "Hello." 2>"$work/err"; then
    fail "$prefix: zo-say failed: $(cat "$work/err")"
    return
  fi
  err=$(cat "$work/err")
  [ -z "$err" ] || fail "$prefix: zo-say wrote to standard error: $err"
  [ "$(head -c 4 "$work/hello.wav")" = RIFF ] || fail "$prefix: zo-say wrote no WAV"
  # More than a header: about half a second of 8 kHz audio.
  [ "$(stat -c %s "$work/hello.wav")" -gt 4000 ] || fail "$prefix: the WAV is too short to be speech"
  rm -f "$work/hello.wav"
  # The installed Python client, imported from where it was installed (not
  # from the checkout), finds the installed zo-tts on PATH and speaks.
  out=$(cd "$work" && env -u ZO_TTS_BINARY PATH="$prefix/bin:/usr/bin:/bin" \
    PYTHONPATH="$prefix/lib/python3/dist-packages" PYTHONDONTWRITEBYTECODE=1 python3 -c '
import zo_tts, sys
with zo_tts.ZoTts.start() as tts:
    speech = tts.speak("Hello.", voice="flite:cmu_us_kal")
print(zo_tts.__file__, zo_tts.default_binary() if hasattr(zo_tts, "default_binary") else "", len(speech.wav))
' 2>&1) || { fail "$prefix: the installed Python client failed: $out"; return; }
  [[ $out == "$prefix/lib/python3/dist-packages/zo_tts/__init__.py "* ]] ||
    fail "$prefix: python3 imported another zo_tts: $out"
  [ "${out##* }" -gt 4000 ] || fail "$prefix: the Python client's WAV is too short: $out"
}

for prefix in "$work/usr" "$work/a prefix/opt/zo"; do
  "$cmake" --install "$build" --prefix "$prefix" >/dev/null
  for f in "${expected[@]}"; do
    [ -f "$prefix/$f" ] || fail "$prefix: $f is missing"
  done
  [ ! -e "$prefix/bin/zo-tts-worker" ] || fail "$prefix: the worker is installed in bin/"
  for page in zo-tts zo-say; do
    # As man formats them: UTF-8 through preconv (-k), tables through tbl
    # (-t); every warning but the line-filling ones of narrow table cells.
    warnings=$(gzip -dc "$prefix/share/man/man1/$page.1.gz" | groff -k -t -man -Tutf8 -ww -Wbreak -z 2>&1) ||
      fail "$prefix: $page.1 does not format"
    [ -z "$warnings" ] || fail "$prefix: $page.1: $warnings"
    # Options keep their two hyphens (no typographic dash made of them).
    gzip -dc "$prefix/share/man/man1/$page.1.gz" | groff -k -t -man -Tutf8 2>/dev/null | grep -q -- '--version' ||
      fail "$prefix: $page.1 does not show --version as typed"
  done
  speaks "$prefix"
done

# The installed tree, moved as a whole, finds its parts where it now is.
mv "$work/usr" "$work/moved"
speaks "$work/moved"

if [ $failed -ne 0 ]; then exit 1; fi
echo "install layout: 2 prefixes and a moved tree installed, laid out and spoke"

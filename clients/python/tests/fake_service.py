"""A stand-in for zo-tts that misbehaves on cue, for the client's failure paths.

Options (before any request):
  --no-ready      writes one line to standard error and exits with status 1
  --silent-start  reads its input and never prints the ready line
  --stray-start   prints a line that is not a reply instead of the ready line
  --hold N        keeps the first N replies and then sends them last first
                  (a stream's parts among them in their order)
  --log FILE      appends each line it reads to FILE, as it reads it

A speak request's text says what to do with it:
  fail:MESSAGE    answers "ok": false with MESSAGE
  exit:STATUS     writes a line to standard error and exits with STATUS
  cut:STATUS      the same, after the start of a reply line without its end
  stray           prints a line that is not a reply
  wait            never answers
  bad-wav         answers with a "wav" that is not base64
  (with "stream": true, one part per word instead: "wait" sends no more,
                  "fail:MESSAGE" ends the stream with MESSAGE, "bad-wav" is
                  a part whose "wav" is not base64, and after the
                  last word a "done" reply)
  anything else   answers "ok": true, "wav" the text's UTF-8 bytes, "voice" the
                  request's, and with "boundaries": true one word per run of
                  non-space characters and one sentence (the text trimmed),
                  counted in UTF-16 code units as the service counts them;
                  with "ssml": true, "marks" [NAME, 100 * i] for each i-th
                  word "mark:NAME" (in a stream, in that word's part).
"""

import base64
import json
import re
import sys


def utf16_length(text: str) -> int:
    return len(text.encode("utf-16-le", "surrogatepass")) // 2


def span(text: str, match: "re.Match[str]", ms: int) -> list:
    return [utf16_length(text[: match.start()]), utf16_length(match.group()), ms]


def answer(request: dict):
    """The reply line to a request, or None for no reply."""
    request_id = request.get("id", 0)
    if request.get("cmd") == "cancel":
        return None
    if request.get("cmd") == "voices":
        voice = {"id": "fake:one", "name": "One", "lang": "en-US", "quality": 2, "gender": 0}
        return {"id": request_id, "ok": True, "voices": [voice]}
    text = request.get("text", "")
    if text.startswith("fail:"):
        return {"id": request_id, "ok": False, "error": text[len("fail:"):]}
    command, _, status = text.partition(":")
    if command in ("exit", "cut"):
        if command == "cut":
            sys.stdout.write(f'__ZO_TTS__{{"id":{request_id},"ok":true,"wav":"UklGR')
            sys.stdout.flush()
        sys.stderr.write("fake-service: told to exit\n")
        sys.stderr.flush()
        sys.exit(int(status))
    if text == "stray":
        return "debug: request received"
    if text == "wait":
        return None
    if request.get("stream") is True:
        return stream(request_id, text, request.get("voice", ""), request.get("ssml") is True)
    wav = "not base64!" if text == "bad-wav" else base64.b64encode(text.encode("utf-8", "surrogatepass")).decode()
    reply = {"id": request_id, "ok": True}
    if request.get("boundaries") is True:
        reply["words"] = [span(text, m, 100 * i) for i, m in enumerate(re.finditer(r"\S+", text))]
        reply["sentences"] = [span(text, re.search(r"\S.*\S|\S", text, re.S), 0)]
    marks = [[word[len("mark:"):], 100 * i] for i, word in enumerate(text.split()) if word.startswith("mark:")]
    if request.get("ssml") is True and marks:
        reply["marks"] = marks
    reply.update({"wav": wav, "voice": request.get("voice", ""), "ms": len(text)})
    return reply


def stream(request_id: int, text: str, voice: str, ssml: bool = False) -> list:
    """The replies of a streamed request: a part per word."""
    replies = []
    for word in text.split():
        if word == "wait":
            return replies
        if word.startswith("fail:"):
            return replies + [{"id": request_id, "ok": False, "error": word[len("fail:"):]}]
        wav = "not base64!" if word == "bad-wav" else base64.b64encode(word.encode("utf-8", "surrogatepass")).decode()
        part = {"id": request_id, "ok": True, "part": len(replies)}
        if ssml and word.startswith("mark:"):
            part["marks"] = [[word[len("mark:"):], 100 * len(replies)]]
        replies.append({**part, "wav": wav})
    return replies + [{"id": request_id, "ok": True, "done": True, "parts": len(replies), "voice": voice, "ms": len(text)}]


def write(reply) -> None:
    line = reply if isinstance(reply, str) else "__ZO_TTS__" + json.dumps(reply, separators=(",", ":"))
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def release(held: list) -> None:
    """Writes the held replies, the last request's first; the parts of one
    stream keep their order, as the service keeps it."""
    by_id: dict = {}
    for reply in held:
        by_id.setdefault(reply["id"] if isinstance(reply, dict) else None, []).append(reply)
    for replies in reversed(list(by_id.values())):
        for reply in replies:
            write(reply)


def main() -> None:
    options = sys.argv[1:]
    if "--no-ready" in options:
        sys.stderr.write("fake-service: no engine could start\n")
        sys.exit(1)
    hold = int(options[options.index("--hold") + 1]) if "--hold" in options else 0
    if "--stray-start" in options:
        write("starting up...")
    elif "--silent-start" not in options:
        write({"ready": True})
    log = open(options[options.index("--log") + 1], "a") if "--log" in options else None
    held = []
    for line in sys.stdin:
        if log:
            log.write(line)
            log.flush()
        reply = answer(json.loads(line))
        if reply is None:
            continue
        for each in reply if isinstance(reply, list) else [reply]:
            if len(held) < hold:
                held.append(each)
                if len(held) == hold:
                    release(held)
                continue
            write(each)


if __name__ == "__main__":
    main()

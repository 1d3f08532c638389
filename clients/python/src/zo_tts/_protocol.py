"""What the threaded and the asyncio clients share: the values a reply
carries, the request lines, and the table of requests waiting for replies.
Nothing here does I/O; each client reads and writes the pipes its own way."""

from __future__ import annotations

import base64
import binascii
import bisect
import json
import math
import numbers
import os
import shutil
import threading
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Dict, List, NamedTuple, Optional, Union

from .errors import ProtocolError, ReplyError, ServiceExitedError

MARKER = b"__ZO_TTS__"

# What Session.receive returns for the ready line.
READY = object()


@dataclass(frozen=True)
class Voice:
    """One installed voice, as the service lists it."""

    id: str
    """`<engine>:<the engine's voice key>`, e.g. "flite:cmu_us_slt"."""
    name: str
    """Readable, e.g. "Slt, US English female"."""
    lang: str
    """BCP 47 in canonical case, e.g. "en-US"."""
    quality: int
    """1 basic, 2 enhanced, 3 premium."""
    gender: int
    """0 unspecified, 1 male, 2 female."""


class Boundary(NamedTuple):
    """Where a word or sentence of the text is spoken.

    `text[start:start + length]` is the word (or sentence) in the `str` that
    was passed to speak(); `ms` is where its sound begins, in milliseconds
    from the WAV's first sample.
    """

    start: int
    length: int
    ms: int


@dataclass(frozen=True)
class Speech:
    """The result of one speak request."""

    wav: bytes
    """A RIFF/WAVE file: 16-bit mono PCM at the voice's sample rate."""
    voice: str
    """The voice that spoke; "" for the default voice."""
    ms: int
    """Milliseconds from the start of the rendering to the finished reply."""
    words: Optional[List[Boundary]] = None
    """One per spoken word, in text order, when speak() was asked for
    boundaries and the service reports them; otherwise None."""
    sentences: Optional[List[Boundary]] = None
    """One per sentence, its `ms` that of its first word; like `words`."""

    def __repr__(self) -> str:
        # The WAV is megabytes: its size stands for it.
        spans = ""
        if self.words is not None:
            spans = f", words=<{len(self.words)}>, sentences=<{len(self.sentences or [])}>"
        return f"Speech(wav=<{len(self.wav)} bytes>, voice={self.voice!r}, ms={self.ms}{spans})"


def default_binary() -> str:
    """The service that start() runs when it is given no path:
    $ZO_TTS_BINARY if set, else build/zo-tts of the checkout this package is
    used from (when it is), else `zo-tts` on PATH."""
    named = os.environ.get("ZO_TTS_BINARY")
    if named:
        return named
    # In a checkout this file is clients/python/src/zo_tts/_protocol.py.
    above = list(Path(__file__).resolve().parent.parents)
    if len(above) > 3 and [p.name for p in above[:3]] == ["src", "python", "clients"]:
        built = above[3] / "build" / "zo-tts"
        if os.access(built, os.X_OK):
            return str(built)
    return shutil.which("zo-tts") or "zo-tts"


def speak_fields(
    text: str,
    voice: Optional[str],
    lang: Optional[str],
    rate: Optional[float],
    pitch: Optional[float],
    boundaries: bool,
) -> Dict[str, Any]:
    """The members of a speak request, checked here because the service
    skips a line that is not JSON without answering it (a NaN rate would
    leave the call waiting for ever)."""
    if not isinstance(text, str):
        raise TypeError(f"text must be a str, not {type(text).__name__}")
    fields: Dict[str, Any] = {"text": text}
    for name, value in (("voice", voice), ("lang", lang)):
        if value is not None:
            if not isinstance(value, str):
                raise TypeError(f"{name} must be a str, not {type(value).__name__}")
            fields[name] = value
    for name, value in (("rate", rate), ("pitch", pitch)):
        if value is not None:
            # numbers.Real takes in other libraries' scalars (numpy's), sent
            # as the float they stand for.
            if isinstance(value, bool) or not isinstance(value, numbers.Real):
                raise TypeError(f"{name} must be a number, not {type(value).__name__}")
            value = float(value)
            if not math.isfinite(value):
                raise ValueError(f"{name} must be finite, not {value}")
            fields[name] = value
    if boundaries:
        fields["boundaries"] = True
    return fields


def _utf16_index(text: str):
    """Returns index(offset, up): the index into `text` at UTF-16 offset
    `offset`. An offset inside a character gives that character's start, or
    with `up` its end."""
    if text.isascii() or max(text) <= "\uffff":
        n = len(text)
        return lambda offset, up: min(offset, n)
    # offsets[i] is where text[i] starts in UTF-16 code units.
    offsets = []
    unit = 0
    for char in text:
        offsets.append(unit)
        unit += 2 if ord(char) > 0xFFFF else 1
    offsets.append(unit)

    def index(offset: int, up: bool) -> int:
        at = bisect.bisect_left(offsets, offset) if up else bisect.bisect_right(offsets, offset) - 1
        return min(at, len(text))

    return index


def _boundaries(raw: Any, text: str, what: str) -> List[Boundary]:
    # [[start,length,ms],...], start and length in UTF-16 code units of the text
    if not isinstance(raw, list):
        raise ProtocolError(f"zo-tts sent {what} that are not a list: {raw!r:.200}")
    index = _utf16_index(text)
    spans = []
    for item in raw:
        if not (
            isinstance(item, list)
            and len(item) == 3
            and all(isinstance(v, int) and not isinstance(v, bool) and v >= 0 for v in item)
        ):
            raise ProtocolError(f"zo-tts sent {what} with an entry that is not [start,length,ms]: {item!r:.100}")
        start, length, ms = item
        first = index(start, False)
        spans.append(Boundary(first, index(start + length, True) - first, ms))
    return spans


def _member(reply: Dict[str, Any], key: str, kind: Union[type, tuple]) -> Any:
    value = reply.get(key)
    # JSON's true and false are Python bools, which are also ints.
    if not isinstance(value, kind) or (isinstance(value, bool) and kind is not bool):
        raise ProtocolError(f"zo-tts replied without a valid {key!r}: {json.dumps(reply)[:200]}")
    return value


def _voices(reply: Dict[str, Any]) -> List[Voice]:
    # {"id":1,"ok":true,"voices":[{"id":"flite:cmu_us_slt","name":"...","lang":"en-US",...},...]}
    voices = []
    for entry in _member(reply, "voices", list):
        if not isinstance(entry, dict):
            raise ProtocolError(f"zo-tts listed a voice that is not an object: {entry!r:.200}")
        voices.append(
            Voice(
                id=_member(entry, "id", str),
                name=_member(entry, "name", str),
                lang=_member(entry, "lang", str),
                quality=_member(entry, "quality", int),
                gender=_member(entry, "gender", int),
            )
        )
    return voices


def _speech(reply: Dict[str, Any], call: "_Call") -> Speech:
    # {"id":2,"ok":true,"words":[[0,5,0],...],"sentences":[[0,12,0]],"wav":"UklGR...","voice":"","ms":12}
    try:
        wav = base64.b64decode(_member(reply, "wav", str), validate=True)
    except binascii.Error as error:
        raise ProtocolError(f"zo-tts sent a wav that is not base64: {error}") from None
    words = sentences = None
    if call.boundaries and "words" in reply:
        words = _boundaries(reply["words"], call.text, "words")
        sentences = _boundaries(reply.get("sentences"), call.text, "sentences")
    return Speech(wav, _member(reply, "voice", str), _member(reply, "ms", int), words, sentences)


class ServiceProcess:
    """What both clients say of the service's process (`_process`, a
    subprocess.Popen or an asyncio Process)."""

    @property
    def pid(self) -> int:
        """The service's process id."""
        return self._process.pid

    @property
    def returncode(self) -> Optional[int]:
        """The service's exit status once it has exited and been waited for
        (minus the signal's number if a signal ended it), else None."""
        return self._process.returncode


class _Call:
    __slots__ = ("kind", "text", "boundaries", "future")

    def __init__(self, kind: str, text: str, boundaries: bool, future: Any) -> None:
        self.kind = kind
        self.text = text
        self.boundaries = boundaries
        self.future = future


class Session:
    """The requests waiting for their replies, by id.

    `future` is a concurrent.futures.Future or an asyncio.Future: each is
    settled once, with a Voice list, a Speech or an error. Any thread may
    call any method; a call is taken out of the table under the lock before
    it is settled, so a reply and a failure never settle the same call.
    """

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._next_id = 1
        self._pending: Dict[int, _Call] = {}
        self.failure: Optional[Exception] = None

    def begin(self, fields: Dict[str, Any], future: Any) -> bytes:
        """Registers a request and returns its line, to be written whole.
        Raises the session's failure once it has one."""
        kind = "voices" if fields.get("cmd") == "voices" else "speak"
        with self._lock:
            if self.failure is not None:
                raise self.failure
            request_id = self._next_id
            self._next_id += 1
            text = fields.get("text", "")
            self._pending[request_id] = _Call(kind, text, bool(fields.get("boundaries")), future)
        # {"id":7,"text":"Hi.","voice":"flite:cmu_us_slt"} or {"id":7,"cmd":"voices"}
        line = json.dumps({"id": request_id, **fields}, separators=(",", ":"), allow_nan=False)
        return line.encode("ascii") + b"\n"

    def receive(self, line: bytes) -> Optional[object]:
        """Handles one line from the service's standard output (its line feed
        removed). Returns READY for the ready line, a ProtocolError when the
        line is not a reply (the caller ends the service and fails the
        session with it), else None."""
        reply = None
        if line.startswith(MARKER):
            try:
                reply = json.loads(line[len(MARKER):])
            except (ValueError, RecursionError):  # not JSON, not UTF-8, or nested too deep
                reply = None
        if not isinstance(reply, dict):
            shown = line[:200].decode("utf-8", "replace") + ("..." if len(line) > 200 else "")
            return ProtocolError(f"zo-tts printed a line that is not a reply: {shown!r}")
        if reply.get("ready") is True and "id" not in reply:
            return READY
        request_id = reply.get("id")
        with self._lock:
            call = self._pending.pop(request_id, None) if isinstance(request_id, int) else None
        if call is None:
            return None
        try:
            if reply.get("ok") is not True:
                error = reply.get("error")
                message = error if isinstance(error, str) else "the service refused the request"
                result: Any = ReplyError(message, request_id)
            elif call.kind == "voices":
                result = _voices(reply)
            else:
                result = _speech(reply, call)
        except ProtocolError as error:
            result = error
        _settle(call.future, result)
        return None

    def pending(self) -> int:
        with self._lock:
            return len(self._pending)

    def exited(self, returncode: Optional[int], stderr: bytes, was_ready: bool) -> ServiceExitedError:
        """The error for a service that has ended with `returncode` (None if
        it has not been seen to end) after writing `stderr`."""
        where = f"with {self.pending()} request(s) unanswered" if was_ready else "before its ready line"
        return ServiceExitedError(returncode, stderr.decode("utf-8", "replace"), where)

    def fail(self, error: Exception) -> None:
        """Fails every pending request, and every later one, with the first
        error the session was failed with."""
        with self._lock:
            if self.failure is None:
                self.failure = error
            calls = list(self._pending.values())
            self._pending.clear()
        for call in calls:
            _settle(call.future, self.failure)


def _settle(future: Any, result: Any) -> None:
    if future.done():  # an asyncio caller that was cancelled
        return
    if isinstance(result, BaseException):
        future.set_exception(result)
    else:
        future.set_result(result)

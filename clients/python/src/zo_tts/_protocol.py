"""What the threaded and the asyncio clients share: the values a reply
carries, the request lines, and the table of requests waiting for replies.
Nothing here does I/O; each client reads and writes the pipes its own way."""

from __future__ import annotations

import base64
import binascii
import bisect
import errno
import json
import math
import numbers
import os
import shutil
import threading
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, Dict, List, NamedTuple, Optional, Tuple, Union

from .errors import ProtocolError, ReplyError, ServiceExitedError, StartError

MARKER = b"__ZO_TTS__"

# The sample rates the service resamples to.
MIN_SAMPLE_RATE = 8000
MAX_SAMPLE_RATE = 48000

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


class Mark(NamedTuple):
    """An SSML `<mark name="...">` of a document spoken with `ssml=True`:
    its name and where the sound of the word after it begins, in
    milliseconds from the first sample of the whole audio (of the whole
    stream, for a Part)."""

    name: str
    ms: int


class _WavAudio:
    """What a result and a part read from their `wav`."""

    wav: bytes

    @property
    def sample_rate(self) -> int:
        """The WAV's sample rate in Hz (the voice's own, or the
        `sample_rate` asked for; the same for every part of a stream)."""
        return _wav_layout(self.wav)[0]

    @property
    def pcm(self) -> bytes:
        """The WAV's samples: 16-bit signed little-endian, one channel; a
        part's are ready to append to the parts before it."""
        _, start, end = _wav_layout(self.wav)
        return self.wav[start:end]


@dataclass(frozen=True)
class Speech(_WavAudio):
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
    marks: Optional[List[Mark]] = None
    """With `ssml=True`, one per `<mark>` of the document, in document
    order, when it has any; otherwise None."""

    def __repr__(self) -> str:
        # The WAV is megabytes: its size stands for it.
        return f"Speech(wav=<{len(self.wav)} bytes>, voice={self.voice!r}, ms={self.ms}{_spans_repr(self)})"


@dataclass(frozen=True)
class Part(_WavAudio):
    """One part of a streamed rendering, as the service sends it: a piece of
    the text, in order. The parts' samples joined are the samples speak()
    gives for the same text."""

    index: int
    """0 for the first part, then 1, 2, ..."""
    wav: bytes
    """A complete RIFF/WAVE file of this part alone, 16-bit mono PCM; every
    part of a stream has the same rate."""
    words: Optional[List[Boundary]] = None
    """The words that begin in this part, when the stream was asked for
    boundaries; `ms` counts from the first sample of the whole stream."""
    sentences: Optional[List[Boundary]] = None
    """The sentences that begin in this part; like `words`."""
    marks: Optional[List[Mark]] = None
    """With `ssml=True`, the marks that fall in this part, when any does;
    `ms` counts from the first sample of the whole stream."""

    def __repr__(self) -> str:
        return f"Part(index={self.index}, wav=<{len(self.wav)} bytes>{_spans_repr(self)})"


class StreamEnd(NamedTuple):
    """The last reply of a stream that finished: how many parts it had, the
    voice that spoke ("" for the default voice) and the milliseconds it
    took."""

    parts: int
    voice: str
    ms: int


class StreamEndFields:
    """What a stream says once it has ended, for both clients' streams,
    which keep the last reply in `_end` (a one-element list, empty until
    then)."""

    _end: List[StreamEnd]

    @property
    def parts(self) -> Optional[int]:
        """How many parts the stream had, once it has ended."""
        return self._end[0].parts if self._end else None

    @property
    def voice(self) -> Optional[str]:
        """The voice that spoke ("" for the default voice), once it has ended."""
        return self._end[0].voice if self._end else None

    @property
    def ms(self) -> Optional[int]:
        """The milliseconds the rendering took, once it has ended."""
        return self._end[0].ms if self._end else None


def _spans_repr(result: Any) -> str:
    marks = "" if result.marks is None else f", marks={result.marks!r}"
    if result.words is None:
        return marks
    return f", words=<{len(result.words)}>, sentences=<{len(result.sentences or [])}>{marks}"


def _wav_layout(wav: bytes) -> Tuple[int, int, int]:
    """(sample rate, start, end) of a RIFF/WAVE file's fmt rate and data
    chunk; raises ValueError when `wav` is not one."""
    if len(wav) < 12 or wav[:4] != b"RIFF" or wav[8:12] != b"WAVE":
        raise ValueError("not a RIFF/WAVE file")
    rate = None
    at = 12
    while at + 8 <= len(wav):
        kind, size = wav[at : at + 4], int.from_bytes(wav[at + 4 : at + 8], "little")
        body = at + 8
        if kind == b"fmt " and size >= 16:
            rate = int.from_bytes(wav[body + 4 : body + 8], "little")
        elif kind == b"data":
            if rate is None:
                break
            return rate, body, min(body + size, len(wav))
        at = body + size + (size & 1)
    raise ValueError("a WAV without its fmt and data chunks")


def default_binary() -> str:
    """The service that start() runs when it is given no path:
    $ZO_TTS_BINARY if set, else build/zo-tts of the checkout this package is
    used from (when it is), else `zo-tts` on PATH."""
    return _default_binary()[0]


# Where default_binary() found its service.
_NAMED, _CHECKOUT, _PATH = "ZO_TTS_BINARY", "checkout", "PATH"


def _default_binary() -> Tuple[str, str]:
    """default_binary() and where it came from: _NAMED, _CHECKOUT or _PATH."""
    named = os.environ.get("ZO_TTS_BINARY")
    if named:
        return named, _NAMED
    # In a checkout this file is clients/python/src/zo_tts/_protocol.py.
    above = list(Path(__file__).resolve().parent.parents)
    if len(above) > 3 and [p.name for p in above[:3]] == ["src", "python", "clients"]:
        built = above[3] / "build" / "zo-tts"
        if os.access(built, os.X_OK):
            return str(built), _CHECKOUT
    return shutil.which("zo-tts") or "zo-tts", _PATH


def chosen_binary(path: Optional["os.PathLike[str]"]) -> Tuple[str, Optional[str]]:
    """The binary start() runs for `path` (None: default_binary()) and, for
    the default, where it came from, for start_error()."""
    if path is not None:
        return os.fspath(path), None
    return _default_binary()


def start_error(binary: str, error: OSError, found_by: Optional[str] = None) -> StartError:
    """The error for a service binary that could not be run. One that does
    not exist says what was tried and how to point the client at a service:
    a bare name that PATH does not have, and the default binary, which names
    where it came from (`found_by`, from chosen_binary())."""
    message = f"cannot start {binary}: {error.strerror or error}"
    if error.errno == errno.ENOENT:
        if found_by == _NAMED:
            message += " (named by ZO_TTS_BINARY; point it at a zo-tts, or unset it to use zo-tts on PATH)"
        elif found_by == _PATH:
            message += (" (ZO_TTS_BINARY is not set, no built checkout holds this client, and zo-tts is not"
                        " on PATH; install the zo-tts package, give start() its path or set ZO_TTS_BINARY)")
        elif "/" not in binary:
            message += " (not found on PATH; give its path or set ZO_TTS_BINARY)"
    return StartError(message)


def speak_fields(
    text: str,
    voice: Optional[str],
    lang: Optional[str],
    rate: Optional[float],
    pitch: Optional[float],
    boundaries: bool,
    sample_rate: Optional[int] = None,
    stream: bool = False,
    volume: Optional[float] = None,
    ssml: bool = False,
) -> Dict[str, Any]:
    """The members of a speak request, checked here because the service
    skips a line that is not JSON without answering it (a NaN rate would
    leave the call waiting for ever) and treats a member of the wrong type
    as absent (a rate of "fast" would be spoken at the default rate).
    Raises TypeError or ValueError before anything is registered or sent."""
    if not isinstance(text, str):
        raise TypeError(f"text must be a str, not {type(text).__name__}")
    fields: Dict[str, Any] = {"text": text}
    for name, value in (("voice", voice), ("lang", lang)):
        if value is not None:
            if not isinstance(value, str):
                raise TypeError(f"{name} must be a str, not {type(value).__name__}")
            fields[name] = value
    # The numbers are checked for type only: the service clamps each into
    # its range (volume 0.0 to 1.0), so a value outside is passed on.
    numbers_given = (("rate", rate), ("pitch", pitch), ("volume", volume))
    for name, value in numbers_given:
        if value is not None:
            # numbers.Real takes in other libraries' scalars (numpy's), sent
            # as the float they stand for.
            if isinstance(value, bool) or not isinstance(value, numbers.Real):
                raise TypeError(f"{name} must be a number, not {type(value).__name__}")
            value = float(value)
            if not math.isfinite(value):
                raise ValueError(f"{name} must be finite, not {value}")
            if name != "volume":
                fields[name] = value
    if sample_rate is not None:
        if isinstance(sample_rate, bool) or not isinstance(sample_rate, numbers.Integral):
            raise TypeError(f"sample_rate must be an int, not {type(sample_rate).__name__}")
        if not MIN_SAMPLE_RATE <= sample_rate <= MAX_SAMPLE_RATE:
            # The service would ignore it and answer at the voice's own rate.
            raise ValueError(f"sample_rate must be {MIN_SAMPLE_RATE} to {MAX_SAMPLE_RATE}, not {sample_rate}")
        fields["sampleRate"] = int(sample_rate)
    for name, value in (("boundaries", boundaries), ("stream", stream), ("ssml", ssml)):
        if not isinstance(value, bool):
            raise TypeError(f"{name} must be a bool, not {type(value).__name__}")
    if boundaries:
        fields["boundaries"] = True
    # Sent after the members that were always sent, and only when given, so
    # a call without them sends the line it always did.
    if volume is not None:
        fields["volume"] = float(volume)
    if ssml:
        fields["ssml"] = True
    if stream:
        fields["stream"] = True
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


def _boundaries(raw: Any, text: str, what: str, index: Any = None) -> List[Boundary]:
    # [[start,length,ms],...], start and length in UTF-16 code units of the text
    if not isinstance(raw, list):
        raise ProtocolError(f"zo-tts sent {what} that are not a list: {raw!r:.200}")
    if index is None:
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


def _wav(reply: Dict[str, Any]) -> bytes:
    try:
        return base64.b64decode(_member(reply, "wav", str), validate=True)
    except binascii.Error as error:
        raise ProtocolError(f"zo-tts sent a wav that is not base64: {error}") from None


def _spans(reply: Dict[str, Any], call: "_Call"):
    """The reply's words and sentences as indices into the call's text, or
    (None, None) when it was not asked for them or carries none."""
    if not (call.boundaries and "words" in reply):
        return None, None
    if call.index is None:  # one table for all the parts of a stream
        call.index = _utf16_index(call.text)
    return (
        _boundaries(reply["words"], call.text, "words", call.index),
        _boundaries(reply.get("sentences"), call.text, "sentences", call.index),
    )


def _marks(reply: Dict[str, Any]) -> Optional[List[Mark]]:
    # "marks":[["intro",0],["end",840]], in a reply to an ssml request
    raw = reply.get("marks")
    if raw is None:
        return None
    if not isinstance(raw, list):
        raise ProtocolError(f"zo-tts sent marks that are not a list: {raw!r:.200}")
    marks = []
    for item in raw:
        if not (
            isinstance(item, list)
            and len(item) == 2
            and isinstance(item[0], str)
            and isinstance(item[1], int)
            and not isinstance(item[1], bool)
            and item[1] >= 0
        ):
            raise ProtocolError(f"zo-tts sent marks with an entry that is not [name,ms]: {item!r:.100}")
        marks.append(Mark(item[0], item[1]))
    return marks


def _speech(reply: Dict[str, Any], call: "_Call") -> Speech:
    # {"id":2,"ok":true,"words":[[0,5,0],...],"sentences":[[0,12,0]],"wav":"UklGR...","voice":"","ms":12}
    wav = _wav(reply)
    words, sentences = _spans(reply, call)
    return Speech(wav, _member(reply, "voice", str), _member(reply, "ms", int), words, sentences, _marks(reply))


def _stream_item(reply: Dict[str, Any], call: "_Call") -> Union[Part, StreamEnd]:
    # {"id":5,"ok":true,"part":0,"words":[...],"sentences":[...],"wav":"UklGR..."}, then
    # {"id":5,"ok":true,"done":true,"parts":3,"voice":"","ms":964}
    if reply.get("done") is True:
        return StreamEnd(_member(reply, "parts", int), _member(reply, "voice", str), _member(reply, "ms", int))
    index = _member(reply, "part", int)
    words, sentences = _spans(reply, call)
    return Part(index, _wav(reply), words, sentences, _marks(reply))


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
    """One request waiting for its reply. `future` is settled once, or for
    a stream `deliver` is called with each Part, then with a StreamEnd or
    an error."""

    __slots__ = ("kind", "text", "boundaries", "future", "deliver", "sent", "index")

    def __init__(self, kind: str, text: str, boundaries: bool, future: Any, deliver: Any) -> None:
        self.kind = kind
        self.text = text
        self.boundaries = boundaries
        self.future = future
        self.deliver = deliver
        self.sent = False  # its line has been handed to the pipe whole
        self.index = None  # the text's UTF-16 offset table, once needed

    def settle(self, result: Any) -> None:
        if self.deliver is not None:
            self.deliver(result)
        else:
            _settle(self.future, result)


class Session:
    """The requests waiting for their replies, by id.

    A call's `future` is a concurrent.futures.Future or an asyncio.Future:
    each is settled once, with a Voice list, a Speech or an error. A stream
    has a `deliver` callable instead, called with each Part in order and
    then once with a StreamEnd or an error. Any thread may call any method;
    a call is taken out of the table under the lock before it is settled
    (a stream: before its last item), so a reply and a failure never settle
    the same call.
    """

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._next_id = 1
        self._pending: Dict[int, _Call] = {}
        self.failure: Optional[Exception] = None

    def begin(
        self, fields: Dict[str, Any], future: Any = None, deliver: Optional[Callable[[Any], None]] = None
    ) -> Tuple[int, bytes]:
        """Registers a request (with `future`, or with `deliver` for a stream)
        and returns its id and its line, to be written whole. Raises the
        session's failure once it has one; a request whose line cannot be
        made is not registered."""
        kind = "voices" if fields.get("cmd") == "voices" else "stream" if fields.get("stream") else "speak"
        with self._lock:
            if self.failure is not None:
                raise self.failure
            request_id = self._next_id
            # {"id":7,"text":"Hi.","voice":"flite:cmu_us_slt"} or {"id":7,"cmd":"voices"}
            line = json.dumps({"id": request_id, **fields}, separators=(",", ":"), allow_nan=False)
            self._next_id += 1
            text = fields.get("text", "")
            self._pending[request_id] = _Call(kind, text, bool(fields.get("boundaries")), future, deliver)
        return request_id, line.encode("ascii") + b"\n"

    def sent(self, request_id: int) -> None:
        """Notes that the request's line has been written to the pipe."""
        with self._lock:
            call = self._pending.get(request_id)
            if call is not None:
                call.sent = True

    def withdraw(self, request_id: int) -> Optional[bytes]:
        """Forgets a request whose caller has stopped waiting for it (a
        cancelled task, a timeout, a stream closed early). Returns the cancel
        line to write when the service has the request and has not answered
        it yet, else None; a reply that comes after is dropped."""
        with self._lock:
            call = self._pending.pop(request_id, None)
        if call is None or not call.sent:
            return None
        return b'{"cmd":"cancel","id":%d}\n' % request_id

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
        if not isinstance(request_id, int):
            return None
        ok = reply.get("ok") is True
        with self._lock:
            call = self._pending.get(request_id)
            # A stream's parts leave it waiting for the rest.
            if call is not None and not (call.kind == "stream" and ok and reply.get("done") is not True):
                del self._pending[request_id]
        if call is None:
            return None
        try:
            if not ok:
                error = reply.get("error")
                message = error if isinstance(error, str) else "the service refused the request"
                result: Any = ReplyError(message, request_id)
            elif call.kind == "voices":
                result = _voices(reply)
            elif call.kind == "stream":
                result = _stream_item(reply, call)
            else:
                result = _speech(reply, call)
        except ProtocolError as error:
            # A stream stays registered: its reader stops at the error and
            # withdraws it, which cancels the rest.
            result = error
        call.settle(result)
        return None

    def pending(self) -> int:
        """How many requests wait for a reply."""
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
            call.settle(self.failure)


def _settle(future: Any, result: Any) -> None:
    if future.done():  # an asyncio caller that was cancelled
        return
    if isinstance(result, BaseException):
        future.set_exception(result)
    else:
        future.set_result(result)

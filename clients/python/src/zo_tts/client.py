"""The zo-tts client for threaded code: a host of the service that starts it
as a child process, writes one JSON request per line to its standard input
and matches the reply lines on its standard output to the requests by id."""

from __future__ import annotations

import concurrent.futures
import numbers
import os
import queue
import subprocess
import threading
from typing import IO, Iterator, List, Mapping, Optional, Sequence, Union

from ._protocol import (
    READY,
    Part,
    ServiceProcess,
    Session,
    Speech,
    StreamEnd,
    StreamEndFields,
    Voice,
    chosen_binary,
    speak_fields,
    start_error,
)
from .errors import ClosedError, ProtocolError, ReplyTimeoutError, StartError

# How much of the service's standard error is kept: it writes one line.
_STDERR_LIMIT = 64 * 1024
# How long the reader waits for the service to exit once its standard output
# has ended, before it reports the service as gone without a status.
_EXIT_WAIT_SECONDS = 5.0

PathLike = Union[str, "os.PathLike[str]"]


class ZoTts(ServiceProcess):
    """One running zo-tts service.

    Any number of threads may call voices() and speak() at once: each call
    writes its request and waits for the reply with its id, which a reader
    thread of the client's own takes from the service's output. Use start()
    to make one, and close() or a `with` block to end it.
    """

    def __init__(self, process: subprocess.Popen) -> None:
        """Use ZoTts.start()."""
        self._process = process
        self._session = Session()
        self._write_lock = threading.Lock()
        self._ready = concurrent.futures.Future()
        self._stderr = bytearray()
        self._stderr_reader = threading.Thread(target=self._read_stderr, name="zo-tts stderr", daemon=True)
        self._reader = threading.Thread(target=self._read_stdout, name="zo-tts replies", daemon=True)

    @classmethod
    def start(
        cls,
        path: Optional[PathLike] = None,
        *,
        args: Sequence[str] = (),
        env: Optional[Mapping[str, str]] = None,
        timeout: Optional[float] = None,
    ) -> "ZoTts":
        """Starts the service and returns once it has printed its ready line.

        `path` is the zo-tts executable (default: default_binary()); `args`
        are passed to it and `env` replaces the environment. Raises
        StartError when it cannot be run or is not ready within `timeout`
        seconds (None waits as long as it takes), ServiceExitedError when it
        exits first (no engine could start: the error quotes its message).
        """
        binary, found_by = chosen_binary(path)
        try:
            process = subprocess.Popen(
                [binary, *args],
                stdin=subprocess.PIPE,
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                env=None if env is None else dict(env),
            )
        except OSError as error:
            raise start_error(binary, error, found_by) from error
        tts = cls(process)
        tts._stderr_reader.start()
        tts._reader.start()
        try:
            tts._ready.result(timeout)
        except concurrent.futures.TimeoutError:
            tts._abandon()
            raise StartError(f"{binary} printed no ready line within {timeout} s") from None
        except BaseException:
            tts._abandon()
            raise
        return tts

    def voices(self) -> List[Voice]:
        """The installed voices, in the service's order."""
        return self._call({"cmd": "voices"})

    def speak(
        self,
        text: str,
        voice: Optional[str] = None,
        lang: Optional[str] = None,
        rate: Optional[float] = None,
        pitch: Optional[float] = None,
        boundaries: bool = False,
        *,
        sample_rate: Optional[int] = None,
        volume: Optional[float] = None,
        ssml: bool = False,
        timeout: Optional[float] = None,
    ) -> Speech:
        """Renders `text` and returns the WAV, the voice that spoke and the
        milliseconds the rendering took.

        `voice` is a voice id from voices(), `lang` a BCP 47 tag, `rate` 0.0
        to 1.0 (default 0.5) and `pitch` 0.5 to 2.0 (default 1.0); the
        service picks the voice and clamps the numbers. With `boundaries`
        the result also has `words` and `sentences`, as indices into `text`.
        `sample_rate` (8000 to 48000) asks for the WAV at that rate instead
        of the voice's own; `volume` (0.0 to 1.0, default 1.0, clamped by
        the service) scales the samples. With `ssml=True`, `text` is an SSML
        document, and the result's `marks` holds a Mark for each of its
        `<mark>` elements (None when it has none). With `timeout` (seconds), a reply that has not
        come by then cancels the request in the service and raises
        ReplyTimeoutError; an interrupt (KeyboardInterrupt) while waiting
        cancels it too and propagates. Raises TypeError or ValueError for an
        argument of the wrong type or range, before anything is sent;
        ReplyError with the service's message ("invalid text", "invalid
        ssml", "synthesis failed"), or the error that ended the service.
        """
        fields = speak_fields(text, voice, lang, rate, pitch, boundaries, sample_rate, volume=volume, ssml=ssml)
        return self._call(fields, _checked_timeout(timeout))

    def stream(
        self,
        text: str,
        voice: Optional[str] = None,
        lang: Optional[str] = None,
        rate: Optional[float] = None,
        pitch: Optional[float] = None,
        boundaries: bool = False,
        *,
        sample_rate: Optional[int] = None,
        volume: Optional[float] = None,
        ssml: bool = False,
        timeout: Optional[float] = None,
    ) -> "SpeechStream":
        """Renders `text` as speak() does, but hands over its audio in parts
        as the service renders them: iterate the result for each Part in
        order. The request is sent when iteration starts. Closing the stream
        before its end (close(), leaving a `with` block, or dropping it after
        a `break`) cancels the request in the service. `timeout` bounds the
        wait for each part (ReplyTimeoutError, the request cancelled). The
        arguments are checked here, as speak() checks them; a failure reply
        raises ReplyError from the iteration, after any parts that came
        before it.
        """
        fields = speak_fields(
            text, voice, lang, rate, pitch, boundaries, sample_rate, stream=True, volume=volume, ssml=ssml
        )
        end: List[StreamEnd] = []
        return SpeechStream(self._stream_parts(fields, _checked_timeout(timeout), end), end)

    def close(self) -> None:
        """Ends the service by closing its standard input and returns once it
        has exited. Calls still waiting fail with ClosedError: the service
        does not answer renderings under way when its input ends."""
        self._session.fail(ClosedError("zo-tts was closed before it replied"))
        with self._write_lock:
            try:
                self._process.stdin.close()
            except OSError:
                pass
        self._process.wait()
        self._reader.join()
        self._stderr_reader.join()

    def __enter__(self) -> "ZoTts":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def _call(self, fields: dict, timeout: Optional[float] = None):
        future: concurrent.futures.Future = concurrent.futures.Future()
        request_id, line = self._session.begin(fields, future)
        try:
            self._write(request_id, line)
            return future.result(timeout)
        except concurrent.futures.TimeoutError:
            self._withdraw(request_id)
            if future.done():  # the reply came as the wait ended
                return future.result()
            raise ReplyTimeoutError(timeout, request_id) from None
        except BaseException:
            # A failure reply or a failed session has taken the call out
            # already; an interrupt leaves it to withdraw and cancel.
            self._withdraw(request_id)
            raise

    def _stream_parts(self, fields: dict, timeout: Optional[float], end: List[StreamEnd]) -> Iterator[Part]:
        # The items come from the reader thread: each Part, then a StreamEnd
        # or an error.
        items: "queue.SimpleQueue" = queue.SimpleQueue()
        request_id, line = self._session.begin(fields, deliver=items.put)
        try:
            self._write(request_id, line)
            while True:
                try:
                    item = items.get(timeout=timeout)
                except queue.Empty:
                    raise ReplyTimeoutError(timeout, request_id) from None
                if isinstance(item, BaseException):
                    raise item
                if isinstance(item, StreamEnd):
                    end.append(item)
                    return
                yield item
        finally:
            # Finished, failed, timed out or closed early: a request still
            # under way in the service is cancelled there.
            self._withdraw(request_id)

    def _write(self, request_id: int, line: bytes) -> None:
        with self._write_lock:
            try:
                self._process.stdin.write(line)
                self._process.stdin.flush()
            except (OSError, ValueError):
                # The service has exited (or close() closed the pipe): the
                # reader fails this call with the reason once it sees the end.
                return
        self._session.sent(request_id)

    def _withdraw(self, request_id: int) -> None:
        """Stops waiting for a request; the service is told to cancel it if
        it has the request and has not answered it."""
        cancel = self._session.withdraw(request_id)
        if cancel is None:
            return
        with self._write_lock:
            try:
                self._process.stdin.write(cancel)
                self._process.stdin.flush()
            except (OSError, ValueError):
                pass

    def _read_stdout(self) -> None:
        stdout: IO[bytes] = self._process.stdout
        for line in iter(stdout.readline, b""):
            if not line.endswith(b"\n"):
                break  # cut off by the end of the service, not a line it wrote
            outcome = self._session.receive(line[:-1])
            if outcome is READY:
                if not self._ready.done():
                    self._ready.set_result(None)
            elif isinstance(outcome, ProtocolError):
                self._fail(outcome)
                self._process.kill()
                break
        stdout.close()
        try:
            self._process.wait(_EXIT_WAIT_SECONDS)
        except subprocess.TimeoutExpired:
            pass
        self._stderr_reader.join(_EXIT_WAIT_SECONDS)
        self._fail(self._session.exited(self._process.returncode, bytes(self._stderr), self._ready.done()))

    def _read_stderr(self) -> None:
        for chunk in iter(lambda: self._process.stderr.read1(4096), b""):
            self._stderr += chunk[: _STDERR_LIMIT - len(self._stderr)]
        self._process.stderr.close()

    def _fail(self, error: Exception) -> None:
        self._session.fail(error)
        if not self._ready.done():
            self._ready.set_exception(self._session.failure)

    def _abandon(self) -> None:
        # start() failed: the service must not outlive the error.
        self._session.fail(ClosedError("zo-tts did not start"))
        if self._process.poll() is None:
            self._process.kill()
        self._process.wait()
        self._reader.join()
        self._stderr_reader.join()
        self._process.stdin.close()


class SpeechStream(StreamEndFields):
    """The parts of one streamed rendering, from ZoTts.stream(): an iterator
    of Part, in order, for the thread that iterates it. Once it has ended
    `parts`, `voice` and `ms` are the last reply's; before, None. Use it in
    a `with` block (or call close()) to cancel what is left when the loop
    stops early."""

    def __init__(self, parts: Iterator[Part], end: List[StreamEnd]) -> None:
        self._parts = parts
        self._end = end

    def __iter__(self) -> "SpeechStream":
        return self

    def __next__(self) -> Part:
        return next(self._parts)

    def close(self) -> None:
        """Stops the stream; a request still rendering is cancelled."""
        self._parts.close()

    def __enter__(self) -> "SpeechStream":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()


def _checked_timeout(timeout: Optional[float]) -> Optional[float]:
    if timeout is None:
        return None
    if isinstance(timeout, bool) or not isinstance(timeout, numbers.Real):
        raise TypeError(f"timeout must be a number of seconds, not {type(timeout).__name__}")
    if not timeout > 0:  # NaN too
        raise ValueError(f"timeout must be above 0, not {timeout}")
    return float(timeout)

"""The zo-tts client for threaded code: a host of the service that starts it
as a child process, writes one JSON request per line to its standard input
and matches the reply lines on its standard output to the requests by id."""

from __future__ import annotations

import concurrent.futures
import os
import subprocess
import threading
from typing import IO, List, Mapping, Optional, Sequence, Union

from ._protocol import READY, ServiceProcess, Session, Speech, Voice, default_binary, speak_fields
from .errors import ClosedError, ProtocolError, StartError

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
        binary = os.fspath(path) if path is not None else default_binary()
        try:
            process = subprocess.Popen(
                [binary, *args],
                stdin=subprocess.PIPE,
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                env=None if env is None else dict(env),
            )
        except OSError as error:
            raise StartError(f"cannot start {binary}: {error.strerror or error}") from error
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
    ) -> Speech:
        """Renders `text` and returns the WAV, the voice that spoke and the
        milliseconds the rendering took.

        `voice` is a voice id from voices(), `lang` a BCP 47 tag, `rate` 0.0
        to 1.0 (default 0.5) and `pitch` 0.5 to 2.0 (default 1.0); the
        service picks the voice and clamps the numbers. With `boundaries`
        the result also has `words` and `sentences`, as indices into `text`.
        Raises ReplyError with the service's message ("invalid text",
        "synthesis failed"), or the error that ended the service.
        """
        return self._call(speak_fields(text, voice, lang, rate, pitch, boundaries))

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

    def _call(self, fields: dict):
        future: concurrent.futures.Future = concurrent.futures.Future()
        line = self._session.begin(fields, future)
        with self._write_lock:
            try:
                self._process.stdin.write(line)
                self._process.stdin.flush()
            except (OSError, ValueError):
                # The service has exited (or close() closed the pipe): the
                # reader fails this call with the reason once it sees the end.
                pass
        return future.result()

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

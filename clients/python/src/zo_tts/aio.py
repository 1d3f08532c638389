"""The zo-tts client for asyncio: the same host as ZoTts, with coroutines.
Any number of speak() and voices() calls may be in flight at once (for
example through asyncio.gather); a task of the client's own reads the replies
and hands each to the call with its id."""

from __future__ import annotations

import asyncio
import os
from typing import List, Mapping, Optional, Sequence

from ._protocol import READY, ServiceProcess, Session, Speech, Voice, default_binary, speak_fields
from .client import _EXIT_WAIT_SECONDS, _STDERR_LIMIT, PathLike
from .errors import ClosedError, ProtocolError, StartError

# Reply lines can be hundreds of megabytes (an hour of audio, base64): they
# are read in chunks and joined once, not through StreamReader.readline,
# whose buffer has a fixed limit.
_CHUNK = 1 << 16


class AsyncZoTts(ServiceProcess):
    """One running zo-tts service, for asyncio code.

    Create it with `await AsyncZoTts.start()` inside a running event loop and
    use it from that loop only; end it with `await close()` or
    `async with`.
    """

    def __init__(self, process: asyncio.subprocess.Process) -> None:
        """Use `await AsyncZoTts.start()`."""
        self._process = process
        self._session = Session()
        self._write_lock = asyncio.Lock()
        self._ready: asyncio.Future = asyncio.get_running_loop().create_future()
        self._stderr = bytearray()
        self._stderr_task = asyncio.ensure_future(self._read_stderr())
        self._reader_task = asyncio.ensure_future(self._read_stdout())

    @classmethod
    async def start(
        cls,
        path: Optional[PathLike] = None,
        *,
        args: Sequence[str] = (),
        env: Optional[Mapping[str, str]] = None,
        timeout: Optional[float] = None,
    ) -> "AsyncZoTts":
        """Starts the service and returns once it has printed its ready line.
        Takes and raises what ZoTts.start() does."""
        binary = os.fspath(path) if path is not None else default_binary()
        try:
            process = await asyncio.create_subprocess_exec(
                binary,
                *args,
                stdin=asyncio.subprocess.PIPE,
                stdout=asyncio.subprocess.PIPE,
                stderr=asyncio.subprocess.PIPE,
                env=None if env is None else dict(env),
            )
        except OSError as error:
            raise StartError(f"cannot start {binary}: {error.strerror or error}") from error
        tts = cls(process)
        try:
            await asyncio.wait_for(asyncio.shield(tts._ready), timeout)
        except asyncio.TimeoutError:
            await tts._abandon()
            raise StartError(f"{binary} printed no ready line within {timeout} s") from None
        except BaseException:
            await tts._abandon()
            raise
        return tts

    async def voices(self) -> List[Voice]:
        """The installed voices, in the service's order."""
        return await self._call({"cmd": "voices"})

    async def speak(
        self,
        text: str,
        voice: Optional[str] = None,
        lang: Optional[str] = None,
        rate: Optional[float] = None,
        pitch: Optional[float] = None,
        boundaries: bool = False,
    ) -> Speech:
        """Renders `text`; takes, returns and raises what ZoTts.speak() does."""
        return await self._call(speak_fields(text, voice, lang, rate, pitch, boundaries))

    async def close(self) -> None:
        """Ends the service by closing its standard input and returns once it
        has exited; calls still waiting fail with ClosedError."""
        self._session.fail(ClosedError("zo-tts was closed before it replied"))
        async with self._write_lock:
            self._process.stdin.close()
        await self._process.wait()
        await self._reader_task
        await self._stderr_task

    async def __aenter__(self) -> "AsyncZoTts":
        return self

    async def __aexit__(self, *exc_info: object) -> None:
        await self.close()

    async def _call(self, fields: dict):
        future = asyncio.get_running_loop().create_future()
        line = self._session.begin(fields, future)
        # One writer at a time: a line is written whole, and drain() is not
        # made to be awaited by several tasks at once.
        async with self._write_lock:
            try:
                self._process.stdin.write(line)
                await self._process.stdin.drain()
            except OSError:
                # The service has exited (or close() closed the pipe): the
                # reader fails this call with the reason once it sees the end.
                pass
        return await future

    async def _read_stdout(self) -> None:
        stdout = self._process.stdout
        chunks: List[bytes] = []
        failed = False
        while True:
            chunk = await stdout.read(_CHUNK)
            if not chunk:
                break
            if failed:
                # Read to the end all the same: the pipe must reach its end
                # for the process to be reaped.
                continue
            # Look for line feeds in the new chunk only, and join a line's
            # chunks once.
            start = 0
            while not failed:
                end = chunk.find(b"\n", start)
                if end < 0:
                    break
                chunks.append(chunk[start:end])
                line = b"".join(chunks)
                chunks = []
                start = end + 1
                failed = self._receive(line)
            if start < len(chunk):
                chunks.append(chunk[start:])
        try:
            await asyncio.wait_for(self._process.wait(), _EXIT_WAIT_SECONDS)
            await asyncio.wait_for(asyncio.shield(self._stderr_task), _EXIT_WAIT_SECONDS)
        except asyncio.TimeoutError:
            pass
        self._fail(self._session.exited(self._process.returncode, bytes(self._stderr), self._ready.done()))

    def _receive(self, line: bytes) -> bool:
        """Handles one line; True once the service has been ended for it."""
        outcome = self._session.receive(line)
        if outcome is READY:
            if not self._ready.done():
                self._ready.set_result(None)
        elif isinstance(outcome, ProtocolError):
            self._fail(outcome)
            self._process.kill()
            return True
        return False

    async def _read_stderr(self) -> None:
        while True:
            chunk = await self._process.stderr.read(4096)
            if not chunk:
                return
            self._stderr += chunk[: _STDERR_LIMIT - len(self._stderr)]

    def _fail(self, error: Exception) -> None:
        self._session.fail(error)
        if not self._ready.done():
            self._ready.set_exception(self._session.failure)

    async def _abandon(self) -> None:
        # start() failed: the service must not outlive the error.
        self._session.fail(ClosedError("zo-tts did not start"))
        if self._process.returncode is None:
            try:
                self._process.kill()
            except ProcessLookupError:
                pass
        self._process.stdin.close()
        await self._process.wait()
        await self._reader_task
        await self._stderr_task
        if not self._ready.done():
            self._ready.cancel()
        elif not self._ready.cancelled():
            self._ready.exception()  # retrieved, so asyncio does not log it

"""The zo-tts client for asyncio: the same host as ZoTts, with coroutines.
Any number of speak() and voices() calls may be in flight at once (for
example through asyncio.gather); a task of the client's own reads the replies
and hands each to the call with its id."""

from __future__ import annotations

import asyncio
from typing import AsyncIterator, List, Mapping, Optional, Sequence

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
        binary, found_by = chosen_binary(path)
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
            raise start_error(binary, error, found_by) from error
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
        *,
        sample_rate: Optional[int] = None,
        volume: Optional[float] = None,
        ssml: bool = False,
    ) -> Speech:
        """Renders `text`; takes, returns and raises what ZoTts.speak() does.
        Cancelling the task that awaits it (asyncio.wait_for's timeout too)
        cancels the request in the service; the CancelledError propagates."""
        fields = speak_fields(text, voice, lang, rate, pitch, boundaries, sample_rate, volume=volume, ssml=ssml)
        return await self._call(fields)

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
    ) -> "AsyncSpeechStream":
        """Renders `text` as speak() does, its audio handed over in parts as
        the service renders them: `async for part in tts.stream(text)`. The
        arguments are checked here; the request is sent when iteration
        starts. Cancelling the task that iterates, aclose(), leaving an
        `async with` block, or dropping the stream after a `break` cancels
        the request in the service. A failure reply raises ReplyError from
        the iteration, after any parts that came before it."""
        fields = speak_fields(
            text, voice, lang, rate, pitch, boundaries, sample_rate, stream=True, volume=volume, ssml=ssml
        )
        end: List[StreamEnd] = []
        return AsyncSpeechStream(self._stream_parts(fields, end), end)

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
        request_id, line = self._session.begin(fields, future)
        try:
            await self._write(request_id, line)
            return await future
        except BaseException:
            # A failure reply or a failed session has taken the call out
            # already; a cancelled task leaves it to withdraw and cancel.
            self._withdraw(request_id)
            raise

    async def _stream_parts(self, fields: dict, end: List[StreamEnd]) -> AsyncIterator[Part]:
        # The reader task puts each Part, then a StreamEnd or an error.
        items: asyncio.Queue = asyncio.Queue()
        request_id, line = self._session.begin(fields, deliver=items.put_nowait)
        try:
            await self._write(request_id, line)
            while True:
                item = await items.get()
                if isinstance(item, BaseException):
                    raise item
                if isinstance(item, StreamEnd):
                    end.append(item)
                    return
                yield item
        finally:
            # Finished, failed, cancelled or closed early: a request still
            # under way in the service is cancelled there.
            self._withdraw(request_id)

    async def _write(self, request_id: int, line: bytes) -> None:
        # One writer at a time: a line is written whole, and drain() is not
        # made to be awaited by several tasks at once.
        async with self._write_lock:
            try:
                self._process.stdin.write(line)
                self._session.sent(request_id)
                await self._process.stdin.drain()
            except OSError:
                # The service has exited (or close() closed the pipe): the
                # reader fails this call with the reason once it sees the end.
                pass

    def _withdraw(self, request_id: int) -> None:
        """Stops waiting for a request; the service is told to cancel it if
        it has the request and has not answered it. Writes without waiting
        (a cancelled task must not wait): the transport keeps each write
        whole, after the lines written before it."""
        cancel = self._session.withdraw(request_id)
        if cancel is None or self._process.stdin.is_closing():
            return
        try:
            self._process.stdin.write(cancel)
        except (OSError, RuntimeError):
            pass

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


class AsyncSpeechStream(StreamEndFields):
    """The parts of one streamed rendering, from AsyncZoTts.stream(): an
    async iterator of Part, in order. Once it has ended `parts`, `voice` and
    `ms` are the last reply's; before, None. `async with` (or aclose())
    cancels what is left when the loop stops early."""

    def __init__(self, parts: AsyncIterator[Part], end: List[StreamEnd]) -> None:
        self._parts = parts
        self._end = end

    def __aiter__(self) -> "AsyncSpeechStream":
        return self

    async def __anext__(self) -> Part:
        return await self._parts.__anext__()

    async def aclose(self) -> None:
        """Stops the stream; a request still rendering is cancelled."""
        await self._parts.aclose()

    async def __aenter__(self) -> "AsyncSpeechStream":
        return self

    async def __aexit__(self, *exc_info: object) -> None:
        await self.aclose()

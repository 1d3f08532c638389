"""What the client's tests share: the package from this checkout, the fake
service, and one face for both clients so that each case runs against each.

Each case is a coroutine that takes a client class with ZoTts's methods as
coroutines: AsyncZoTts itself, or Threaded, which runs ZoTts's blocking calls
on threads of their own, so `asyncio.gather` over it is several threads
calling ZoTts at once.
"""

import asyncio
import os
import sys
import unittest
from pathlib import Path

CLIENT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(CLIENT / "src"))

import zo_tts  # noqa: E402

FAKE = str(CLIENT / "tests" / "fake_service.py")


def fake(*options: str) -> dict:
    """start() arguments that run the fake service with `options`."""
    return {"path": sys.executable, "args": [FAKE, *options]}


def wav_rate(wav: bytes) -> int:
    """The sample rate in a WAV file's header."""
    return int.from_bytes(wav[24:28], "little")


class Threaded:
    """ZoTts, its blocking calls each run on a thread of their own."""

    name = "ZoTts"

    def __init__(self, tts: zo_tts.ZoTts) -> None:
        self.tts = tts

    @classmethod
    async def start(cls, *args, **kwargs) -> "Threaded":
        return cls(await asyncio.to_thread(zo_tts.ZoTts.start, *args, **kwargs))

    @property
    def pid(self) -> int:
        return self.tts.pid

    @property
    def returncode(self):
        return self.tts.returncode

    async def voices(self):
        return await asyncio.to_thread(self.tts.voices)

    async def speak(self, *args, **kwargs):
        return await asyncio.to_thread(self.tts.speak, *args, **kwargs)

    async def close(self) -> None:
        await asyncio.to_thread(self.tts.close)

    def pending(self) -> int:
        return self.tts._session.pending()


async def streamed(tts, *args, **kwargs):
    """Every part of tts.stream(*args, **kwargs) and the stream itself,
    with either client."""
    if isinstance(tts, Threaded):
        stream = tts.tts.stream(*args, **kwargs)
        return await asyncio.to_thread(list, stream), stream
    stream = tts.stream(*args, **kwargs)
    return [part async for part in stream], stream


def pending(tts) -> int:
    """How many of the client's requests wait for a reply."""
    return tts.pending() if isinstance(tts, Threaded) else tts._session.pending()


class Async:
    """AsyncZoTts as it is."""

    name = "AsyncZoTts"
    start = zo_tts.AsyncZoTts.start


CLIENTS = (Threaded, Async)


class BothClients(unittest.TestCase):
    """A test case whose `run_both(case)` runs the coroutine function
    `case(client)` once with each client, as subtests."""

    def run_both(self, case) -> None:
        for client in CLIENTS:
            with self.subTest(client=client.name):
                asyncio.run(case(client))


def without_binary_variable() -> dict:
    """The environment without ZO_TTS_BINARY, so default_binary() searches."""
    return {k: v for k, v in os.environ.items() if k != "ZO_TTS_BINARY"}

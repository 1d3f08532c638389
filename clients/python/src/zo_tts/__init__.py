"""A client of the zo-tts text-to-speech service, standard library only.

ZoTts runs the service as a child process for threaded code; AsyncZoTts
does the same for asyncio. Both match replies to requests by id, so several
requests can be in flight at once::

    with ZoTts.start() as tts:
        speech = tts.speak("Hello there.", lang="en-GB")
        open("hello.wav", "wb").write(speech.wav)
        for part in tts.stream(long_text):   # the audio in order, as it renders
            play(part.pcm, part.sample_rate)
"""

from ._protocol import Boundary, Mark, Part, Speech, StreamEnd, Voice, default_binary
from .aio import AsyncSpeechStream, AsyncZoTts
from .client import SpeechStream, ZoTts
from .errors import (
    ClosedError,
    ProtocolError,
    ReplyError,
    ReplyTimeoutError,
    ServiceExitedError,
    StartError,
    ZoTtsError,
)

__all__ = [
    "AsyncSpeechStream",
    "AsyncZoTts",
    "Boundary",
    "Mark",
    "ClosedError",
    "Part",
    "ProtocolError",
    "ReplyError",
    "ReplyTimeoutError",
    "ServiceExitedError",
    "Speech",
    "SpeechStream",
    "StartError",
    "StreamEnd",
    "Voice",
    "ZoTts",
    "ZoTtsError",
    "default_binary",
]

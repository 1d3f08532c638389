"""A client of the zo-tts text-to-speech service, standard library only.

ZoTts runs the service as a child process for threaded code; AsyncZoTts
does the same for asyncio. Both match replies to requests by id, so several
requests can be in flight at once::

    with ZoTts.start() as tts:
        speech = tts.speak("Hello there.", lang="en-GB")
        open("hello.wav", "wb").write(speech.wav)
"""

from ._protocol import Boundary, Speech, Voice, default_binary
from .aio import AsyncZoTts
from .client import ZoTts
from .errors import ClosedError, ProtocolError, ReplyError, ServiceExitedError, StartError, ZoTtsError

__all__ = [
    "AsyncZoTts",
    "Boundary",
    "ClosedError",
    "ProtocolError",
    "ReplyError",
    "ServiceExitedError",
    "Speech",
    "StartError",
    "Voice",
    "ZoTts",
    "ZoTtsError",
    "default_binary",
]

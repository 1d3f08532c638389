"""The errors of the zo-tts client: each says what failed."""

from __future__ import annotations

import signal
from typing import Optional


class ZoTtsError(Exception):
    """Base class of every error the client raises."""


class ReplyError(ZoTtsError):
    """The service answered a request with "ok": false.

    `error` is the service's own message ("invalid text", "synthesis
    failed"); the service goes on and answers later requests.
    """

    def __init__(self, error: str, request_id: int) -> None:
        super().__init__(error)
        self.error = error
        self.request_id = request_id


class StartError(ZoTtsError):
    """The service could not be run (no such file, not executable), or did
    not print its ready line within the time start() was given."""


class ReplyTimeoutError(ZoTtsError, TimeoutError):
    """ZoTts gave up on a request after the `timeout` it was called with:
    the request has been cancelled in the service, which goes on and
    answers later requests."""

    def __init__(self, timeout: float, request_id: int) -> None:
        super().__init__(f"zo-tts did not answer within {timeout} s; the request was cancelled")
        self.timeout = timeout
        self.request_id = request_id


class ServiceExitedError(ZoTtsError):
    """The service exited or was killed: every request still waiting for a
    reply, and every later one, fails with this.

    `returncode` is the exit status, or minus the signal's number when a
    signal ended it (as in `subprocess`); `stderr` is what the service wrote
    to its standard error (it writes one line when none of its engines can
    start), and the message quotes the first line of it.
    """

    def __init__(self, returncode: Optional[int], stderr: str, where: str) -> None:
        if returncode is None:
            how = "closed its standard output"
        elif returncode < 0:
            how = f"was killed by {_signal_name(-returncode)}"
        else:
            how = f"exited with status {returncode}"
        message = f"zo-tts {how} {where}"
        first = next((line.strip() for line in stderr.splitlines() if line.strip()), "")
        if first:
            message += f": {first}"
        super().__init__(message)
        self.returncode = returncode
        self.stderr = stderr


class ProtocolError(ZoTtsError):
    """The service printed a line that is not a reply (no marker, or no JSON
    object after it), or a reply whose members are not what the protocol
    says. A stray line ends the service: it is not the one this client
    speaks to, and every pending and later request fails with this error."""


class ClosedError(ZoTtsError):
    """A request was made after close(), or was still waiting for its reply
    when close() ended the service."""


def _signal_name(number: int) -> str:
    try:
        return signal.Signals(number).name
    except ValueError:
        return f"signal {number}"

"""The client against a fake service: every way a service can fail, replies
out of order, and boundaries turned into indices of the Python string.
Each case runs with ZoTts (on threads) and with AsyncZoTts."""

import asyncio
import json
import os
import re
import signal
import tempfile
import unittest
from pathlib import Path
from unittest import mock

from support import BothClients, Threaded, fake, pending, streamed

import zo_tts
from zo_tts._protocol import _boundaries, _marks


class Replies(BothClients):
    def test_replies_out_of_order_reach_their_callers(self):
        async def case(client):
            # The fake keeps four replies and sends them last first.
            tts = await client.start(**fake("--hold", "4"))
            one, two, voices, three = await asyncio.gather(
                tts.speak("one"), tts.speak("two", voice="fake:b"), tts.voices(), tts.speak("three")
            )
            self.assertEqual((one.wav, one.voice, one.ms), (b"one", "", 3))
            self.assertEqual((two.wav, two.voice), (b"two", "fake:b"))
            self.assertEqual(three.wav, b"three")
            self.assertEqual(voices, [zo_tts.Voice("fake:one", "One", "en-US", 2, 0)])
            await tts.close()

        self.run_both(case)

    def test_an_error_reply_says_the_services_message_and_the_service_goes_on(self):
        async def case(client):
            tts = await client.start(**fake())
            for message in ("synthesis failed", "invalid text"):
                with self.assertRaises(zo_tts.ReplyError) as raised:
                    await tts.speak(f"fail:{message}")
                self.assertEqual(raised.exception.error, message)
                self.assertEqual(str(raised.exception), message)
            self.assertEqual((await tts.speak("still here")).wav, b"still here")
            await tts.close()

        self.run_both(case)

    def test_a_reply_with_members_out_of_shape_fails_that_call_only(self):
        async def case(client):
            tts = await client.start(**fake())
            with self.assertRaisesRegex(zo_tts.ProtocolError, "not base64"):
                await tts.speak("bad-wav")
            self.assertEqual((await tts.speak("next")).wav, b"next")
            await tts.close()

        self.run_both(case)

    def test_arguments_of_the_wrong_type_or_range_are_refused_and_leave_nothing_pending(self):
        # A NaN is no JSON: the service would skip the line and the call
        # would wait for ever. A member of the wrong type the service takes
        # as absent: "fast" would be spoken at the default rate.
        cases = [
            ({"rate": float("nan")}, ValueError),
            ({"pitch": float("inf")}, ValueError),
            ({"rate": "fast"}, TypeError),
            ({"rate": None, "pitch": "1.2"}, TypeError),
            ({"pitch": True}, TypeError),
            ({"voice": 7}, TypeError),
            ({"lang": b"en"}, TypeError),
            ({"text": None}, TypeError),
            ({"boundaries": "yes"}, TypeError),
            ({"boundaries": 1}, TypeError),
            ({"sample_rate": 16000.0}, TypeError),
            ({"sample_rate": "48000"}, TypeError),
            ({"sample_rate": True}, TypeError),
            ({"sample_rate": 7999}, ValueError),
            ({"sample_rate": 48001}, ValueError),
            ({"volume": float("nan")}, ValueError),
            ({"volume": float("-inf")}, ValueError),
            ({"volume": "0.5"}, TypeError),
            ({"volume": False}, TypeError),
            ({"ssml": "yes"}, TypeError),
            ({"ssml": 1}, TypeError),
            ({"ssml": None}, TypeError),
        ]

        async def case(client):
            tts = await client.start(**fake())
            for arguments, error in cases:
                with self.assertRaises(error, msg=arguments):
                    await tts.speak(**{"text": "Hi.", **arguments})
                # The stream checks them when it is made, before any iteration.
                stream = tts.tts.stream if isinstance(tts, Threaded) else tts.stream
                with self.assertRaises(error, msg=arguments):
                    stream(**{"text": "Hi.", **arguments})
                self.assertEqual(pending(tts), 0, arguments)
            self.assertEqual((await tts.speak("then this")).wav, b"then this")
            await tts.close()

        self.run_both(case)

    def test_a_timeout_that_is_not_a_positive_number_is_refused(self):
        with zo_tts.ZoTts.start(**fake()) as tts:
            for timeout, error in (("1", TypeError), (True, TypeError), (0, ValueError), (float("nan"), ValueError)):
                with self.assertRaises(error, msg=timeout):
                    tts.speak("Hi.", timeout=timeout)
            self.assertEqual(tts._session.pending(), 0)


class Streams(BothClients):
    def test_parts_come_in_order_and_the_end_says_how_many(self):
        async def case(client):
            tts = await client.start(**fake("--hold", "2"))
            # Held replies come last request first: a speak's reply and a
            # stream's parts cross when the speak reaches the fake first.
            plain, (parts, stream) = await asyncio.gather(
                tts.speak("plain"), streamed(tts, "one two three", voice="fake:b")
            )
            self.assertEqual(plain.wav, b"plain")
            self.assertEqual([(p.index, p.wav) for p in parts], [(0, b"one"), (1, b"two"), (2, b"three")])
            self.assertEqual((stream.parts, stream.voice, stream.ms), (3, "fake:b", 13))
            self.assertEqual(pending(tts), 0)
            await tts.close()

        self.run_both(case)

    def test_a_failure_after_some_parts_raises_after_them(self):
        cases = [
            ("one two fail:synthesis-failed three", zo_tts.ReplyError, "^synthesis-failed$"),
            ("one two bad-wav three", zo_tts.ProtocolError, "not base64"),
        ]

        async def case(client):
            tts = await client.start(**fake())
            for text, error, message in cases:
                got = []

                async def read():
                    if isinstance(tts, Threaded):
                        stream = tts.tts.stream(text)
                        await asyncio.to_thread(lambda: got.extend(p.wav for p in stream))
                    else:
                        async for part in tts.stream(text):
                            got.append(part.wav)

                with self.assertRaisesRegex(error, message, msg=text):
                    await read()
                self.assertEqual(got, [b"one", b"two"], text)
                # The rest of a stream with a bad part is dropped as it comes.
                self.assertEqual(pending(tts), 0, text)
                self.assertEqual((await tts.speak("next")).wav, b"next")
            await tts.close()

        self.run_both(case)

    def test_a_stream_cut_off_by_the_end_of_the_service_fails(self):
        async def case(client):
            tts = await client.start(**fake())
            waiting = asyncio.ensure_future(streamed(tts, "one wait"))
            await tts.speak("answered")
            await tts.close()
            with self.assertRaises(zo_tts.ClosedError):
                await waiting

        self.run_both(case)


class Cancelling(unittest.TestCase):
    """A caller that stops waiting sends {"cmd":"cancel","id":N}, and the
    call is forgotten; the service's log of what it read shows the line."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.log = Path(self.tmp.name) / "read.log"
        self.addCleanup(self.tmp.cleanup)

    def read(self) -> list:
        return [json.loads(line) for line in self.log.read_text().splitlines()]

    def test_a_cancelled_task_sends_the_cancel_and_the_next_request_is_answered(self):
        async def case():
            tts = await zo_tts.AsyncZoTts.start(**fake("--log", str(self.log)))
            speaking = asyncio.ensure_future(tts.speak("wait"))
            await asyncio.sleep(0)  # the task writes its request
            await tts.speak("answered")  # which the fake has read
            speaking.cancel()
            with self.assertRaises(asyncio.CancelledError):
                await speaking
            self.assertEqual(tts._session.pending(), 0)
            self.assertEqual((await tts.speak("next")).wav, b"next")
            # A wait_for's timeout is a cancel too.
            with self.assertRaises(asyncio.TimeoutError):
                await asyncio.wait_for(tts.speak("wait"), 0.1)
            await tts.speak("last")
            await tts.close()
            self.assertEqual(
                self.read(),
                [
                    {"id": 1, "text": "wait"},
                    {"id": 2, "text": "answered"},
                    {"cmd": "cancel", "id": 1},
                    {"id": 3, "text": "next"},
                    {"id": 4, "text": "wait"},
                    {"cmd": "cancel", "id": 4},
                    {"id": 5, "text": "last"},
                ],
            )

        asyncio.run(case())

    def test_a_stream_left_early_or_cancelled_sends_the_cancel(self):
        async def case():
            tts = await zo_tts.AsyncZoTts.start(**fake("--log", str(self.log)))
            async for part in tts.stream("one two wait"):
                break  # dropping the stream closes it
            async with tts.stream("three wait") as stream:
                self.assertEqual((await stream.__anext__()).wav, b"three")

            async def read_all():
                return [part async for part in tts.stream("four wait")]

            reading = asyncio.ensure_future(read_all())
            await asyncio.sleep(0)
            await tts.speak("answered")
            reading.cancel()
            with self.assertRaises(asyncio.CancelledError):
                await reading
            # A stream that ended has nothing to cancel.
            async for part in tts.stream("five"):
                pass
            self.assertEqual((await tts.speak("next")).wav, b"next")
            self.assertEqual(tts._session.pending(), 0)
            await tts.close()
            cancels = [line["id"] for line in self.read() if line.get("cmd") == "cancel"]
            self.assertEqual(cancels, [1, 2, 3])

        asyncio.run(case())

    def test_the_threaded_clients_timeout_and_early_close_send_the_cancel(self):
        with zo_tts.ZoTts.start(**fake("--log", str(self.log))) as tts:
            with self.assertRaisesRegex(zo_tts.ReplyTimeoutError, r"did not answer within 0\.1 s") as raised:
                tts.speak("wait", timeout=0.1)
            self.assertIsInstance(raised.exception, TimeoutError)
            self.assertEqual(raised.exception.request_id, 1)
            with self.assertRaises(zo_tts.ReplyTimeoutError):
                list(tts.stream("one wait", timeout=0.1))
            with tts.stream("two three wait") as stream:
                self.assertEqual(next(stream).wav, b"two")
            for part in tts.stream("four five"):
                pass
            self.assertEqual(tts.speak("next").wav, b"next")
            self.assertEqual(tts._session.pending(), 0)
        cancels = [line["id"] for line in self.read() if line.get("cmd") == "cancel"]
        self.assertEqual(cancels, [1, 2, 3])


class EndOfService(BothClients):
    def test_a_service_that_exits_fails_every_pending_and_later_call(self):
        # Exiting between lines, and in the middle of one: a line cut off by
        # the end is not one the service wrote.
        cases = [("exit:3", 3), ("cut:4", 4)]

        async def case(client):
            for last, status in cases:
                tts = await client.start(**fake())
                # Whichever of these the fake reads before it exits, none is
                # answered.
                results = await asyncio.gather(
                    tts.speak("wait"), tts.speak("wait"), tts.speak(last), return_exceptions=True
                )
                for result in results:
                    self.assertIsInstance(result, zo_tts.ServiceExitedError, last)
                    self.assertEqual(result.returncode, status)
                    self.assertEqual(result.stderr, "fake-service: told to exit\n")
                    self.assertRegex(
                        str(result),
                        rf"^zo-tts exited with status {status} with \d request\(s\) unanswered: fake-service: told to exit$",
                    )
                with self.assertRaises(zo_tts.ServiceExitedError):
                    await tts.speak("too late")
                await tts.close()

        self.run_both(case)

    def test_a_line_that_is_not_a_reply_ends_the_service_and_fails_every_call(self):
        async def case(client):
            tts = await client.start(**fake())
            results = await asyncio.gather(tts.speak("wait"), tts.speak("stray"), return_exceptions=True)
            for result in results:
                self.assertIsInstance(result, zo_tts.ProtocolError)
                self.assertEqual(str(result), "zo-tts printed a line that is not a reply: 'debug: request received'")
            with self.assertRaises(zo_tts.ProtocolError):
                await tts.voices()
            await tts.close()
            # Killed, not ended by the end of its input at close().
            self.assertEqual(tts.returncode, -signal.SIGKILL)

        self.run_both(case)

    def test_close_fails_the_calls_still_waiting(self):
        async def case(client):
            tts = await client.start(**fake())
            waiting = asyncio.ensure_future(tts.speak("wait"))
            # Let the request reach the fake before the service is closed.
            self.assertEqual((await tts.speak("answered")).wav, b"answered")
            await tts.close()
            with self.assertRaises(zo_tts.ClosedError):
                await waiting
            with self.assertRaises(zo_tts.ClosedError):
                await tts.voices()

        self.run_both(case)


class Starting(BothClients):
    def test_each_start_failure_says_what_failed(self):
        cases = [
            ({"path": "/nonexistent/zo-tts"}, zo_tts.StartError, r"^cannot start /nonexistent/zo-tts: No such file or directory$"),
            # A bare name was looked up on PATH: say how to name another.
            (
                {"path": "zo-tts-not-installed"},
                zo_tts.StartError,
                r"^cannot start zo-tts-not-installed: No such file or directory "
                r"\(not found on PATH; give its path or set ZO_TTS_BINARY\)$",
            ),
            # The fake script itself is a file that cannot be executed.
            ({"path": fake()["args"][0]}, zo_tts.StartError, r"^cannot start .*fake_service\.py: Permission denied$"),
            (
                fake("--no-ready"),
                zo_tts.ServiceExitedError,
                r"^zo-tts exited with status 1 before its ready line: fake-service: no engine could start$",
            ),
            (fake("--stray-start"), zo_tts.ProtocolError, r"not a reply: 'starting up\.\.\.'$"),
            ({**fake("--silent-start"), "timeout": 0.2}, zo_tts.StartError, r"printed no ready line within 0\.2 s$"),
        ]

        async def case(client):
            for arguments, error, message in cases:
                with self.assertRaisesRegex(error, message, msg=arguments):
                    await client.start(**arguments)

        self.run_both(case)


class StartingByDefault(BothClients):
    def test_a_missing_default_service_says_what_was_tried_and_how_to_name_one(self):
        # start() without a path: ZO_TTS_BINARY naming nothing says so; with
        # neither it nor zo-tts on PATH, the error lists what was tried (this
        # copy of the client sits in a checkout: its build/ must be absent).
        missing = str(Path(tempfile.gettempdir()) / "no-such-dir" / "zo-tts")
        cases = [
            ({"ZO_TTS_BINARY": missing, "PATH": str(Path(missing).parent)},
             rf"^cannot start {re.escape(missing)}: No such file or directory \(named by ZO_TTS_BINARY; "
             r"point it at a zo-tts, or unset it to use zo-tts on PATH\)$"),
            ({"ZO_TTS_BINARY": None, "PATH": str(Path(missing).parent)},
             r"^cannot start zo-tts: No such file or directory \(ZO_TTS_BINARY is not set, no built checkout "
             r"holds this client, and zo-tts is not on PATH; install the zo-tts package, give start\(\) its "
             r"path or set ZO_TTS_BINARY\)$"),
        ]

        async def case(client):
            for env, message in cases:
                with mock.patch.dict(os.environ), \
                        mock.patch("zo_tts._protocol.Path.resolve", return_value=Path("/nowhere/zo_tts/x.py")):
                    for name, value in env.items():
                        if value is None:
                            os.environ.pop(name, None)
                        else:
                            os.environ[name] = value
                    with self.assertRaisesRegex(zo_tts.StartError, message, msg=env):
                        await client.start()

        self.run_both(case)


class Boundaries(BothClients):
    def test_spans_are_indices_into_the_python_string(self):
        # The fake counts offsets in UTF-16 code units, as the service does,
        # over the text as sent: leading spaces, characters beyond the Basic
        # Multilingual Plane (two units each), a lone surrogate (one).
        texts = [
            "Hello there, world.",
            "   Leading spaces count.",
            "😀 Smile, 𝄞 music and 🇫🇷 flags.",
            "Zwölf Boxkämpfer jagen 𝒳avier quer über den großen Sylter Deich.",
            "A lone \ud83d surrogate.",
        ]

        async def case(client):
            tts = await client.start(**fake())
            for text in texts:
                speech = await tts.speak(text, boundaries=True)
                self.assertEqual([text[s : s + n] for s, n, _ in speech.words], text.split(), text)
                self.assertEqual([ms for _, _, ms in speech.words], [100 * i for i in range(len(text.split()))])
                (s, n, ms), = speech.sentences
                self.assertEqual((text[s : s + n], ms), (text.strip(), 0))
                plain = await tts.speak(text)
                self.assertIsNone(plain.words, "boundaries only when asked")
                self.assertIsNone(plain.sentences)
            await tts.close()

        self.run_both(case)

    def test_an_offset_inside_a_surrogate_pair_takes_the_whole_character(self):
        text = "a😀b"  # UTF-16: a, two units of the emoji, b
        cases = [
            ([1, 2, 5], (1, 1)),  # the emoji exactly
            ([2, 1, 5], (1, 1)),  # its second half: the emoji
            ([1, 1, 5], (1, 1)),  # its first half: the emoji
            ([0, 4, 5], (0, 3)),  # everything
            ([3, 9, 5], (2, 1)),  # past the end: up to the end
        ]
        for raw, (start, length) in cases:
            self.assertEqual(_boundaries([raw], text, "words"), [zo_tts.Boundary(start, length, 5)], raw)

    def test_boundaries_out_of_shape_are_a_protocol_error(self):
        for raw in (None, [[0, 1]], [[0, "1", 2]], [[0, -1, 2]], [[True, 1, 2]]):
            with self.assertRaises(zo_tts.ProtocolError, msg=raw):
                _boundaries(raw, "text", "words")


class Markup(BothClients):
    def test_marks_come_as_the_service_sends_them_only_for_ssml(self):
        cases = [
            ({"ssml": True}, "a mark:intro b mark:end", [zo_tts.Mark("intro", 100), zo_tts.Mark("end", 300)]),
            ({"ssml": True}, "no marks here", None),
            ({}, "a mark:intro b", None),
        ]

        async def case(client):
            tts = await client.start(**fake())
            for arguments, text, marks in cases:
                self.assertEqual((await tts.speak(text, **arguments)).marks, marks, (arguments, text))
                parts, _ = await streamed(tts, text, **arguments)
                streamed_marks = [mark for part in parts for mark in part.marks or []]
                self.assertEqual(streamed_marks, marks or [], (arguments, text))
                self.assertEqual([part.marks is not None for part in parts],
                                 [bool(arguments) and word.startswith("mark:") for word in text.split()])
            await tts.close()

        self.run_both(case)

    def test_the_repr_shows_the_marks_and_not_the_wav(self):
        cases = [
            (zo_tts.Speech(b"RIFF" * 100, "v", 1), "Speech(wav=<400 bytes>, voice='v', ms=1)"),
            (zo_tts.Speech(b"RIFF", "v", 1, marks=[zo_tts.Mark("a", 5)]),
             "Speech(wav=<4 bytes>, voice='v', ms=1, marks=[Mark(name='a', ms=5)])"),
            (zo_tts.Part(2, b"RIFF", [], [], [zo_tts.Mark("b", 0)]),
             "Part(index=2, wav=<4 bytes>, words=<0>, sentences=<0>, marks=[Mark(name='b', ms=0)])"),
        ]
        for value, shown in cases:
            self.assertEqual(repr(value), shown)

    def test_marks_out_of_shape_are_a_protocol_error(self):
        for raw in ("a", [["a"]], [["a", 1, 2]], [[1, 2]], [["a", -1]], [["a", True]], [["a", 1.5]]):
            with self.assertRaises(zo_tts.ProtocolError, msg=raw):
                _marks({"marks": raw})
        self.assertEqual(_marks({"marks": [["a", 0]]}), [zo_tts.Mark("a", 0)])
        self.assertIsNone(_marks({}))


class LinesSent(unittest.TestCase):
    """What goes on the line for volume and ssml: each only when given, after
    the members that were always sent, so calls without them send the line
    they always did."""

    def test_volume_and_ssml_go_only_when_given(self):
        cases = [
            ({}, '{"id":ID,"text":"Hi."}'),
            ({"ssml": False}, '{"id":ID,"text":"Hi."}'),
            ({"ssml": True}, '{"id":ID,"text":"Hi.","ssml":true}'),
            ({"volume": 0.5}, '{"id":ID,"text":"Hi.","volume":0.5}'),
            ({"volume": 0}, '{"id":ID,"text":"Hi.","volume":0.0}'),
            # Outside 0..1 it goes as given, as rate does: the service clamps it.
            ({"volume": 2}, '{"id":ID,"text":"Hi.","volume":2.0}'),
            ({"rate": 0.6, "boundaries": True, "volume": 1, "ssml": True},
             '{"id":ID,"text":"Hi.","rate":0.6,"boundaries":true,"volume":1.0,"ssml":true}'),
        ]
        with tempfile.TemporaryDirectory() as tmp:
            log = Path(tmp) / "read.log"
            with zo_tts.ZoTts.start(**fake("--log", str(log))) as tts:
                for arguments, _ in cases:
                    tts.speak("Hi.", **arguments)
                list(tts.stream("Hi.", volume=0.25, ssml=True))
            lines = log.read_text().splitlines()
        self.assertEqual(len(lines), len(cases) + 1)
        for (arguments, expected), line in zip(cases, lines):
            request_id = json.loads(line)["id"]
            self.assertEqual(line, expected.replace("ID", str(request_id)), arguments)
        self.assertRegex(lines[-1], r'^\{"id":\d+,"text":"Hi.","volume":0.25,"ssml":true,"stream":true\}$')


if __name__ == "__main__":
    unittest.main()

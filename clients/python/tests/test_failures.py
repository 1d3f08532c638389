"""The client against a fake service: every way a service can fail, replies
out of order, and boundaries turned into indices of the Python string.
Each case runs with ZoTts (on threads) and with AsyncZoTts."""

import asyncio
import signal
import unittest

from support import BothClients, fake

import zo_tts
from zo_tts._protocol import _boundaries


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

    def test_arguments_the_service_could_not_read_are_refused_before_sending(self):
        # A NaN is no JSON: the service would skip the line and the call
        # would wait for ever.
        cases = [
            ({"rate": float("nan")}, ValueError),
            ({"pitch": float("inf")}, ValueError),
            ({"rate": "fast"}, TypeError),
            ({"pitch": True}, TypeError),
            ({"voice": 7}, TypeError),
            ({"text": None}, TypeError),
        ]

        async def case(client):
            tts = await client.start(**fake())
            for arguments, error in cases:
                with self.assertRaises(error, msg=arguments):
                    await tts.speak(**{"text": "Hi.", **arguments})
            self.assertEqual((await tts.speak("then this")).wav, b"then this")
            await tts.close()

        self.run_both(case)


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
            ({"path": "/nonexistent/zo-tts"}, zo_tts.StartError, r"^cannot start /nonexistent/zo-tts: No such file"),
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


if __name__ == "__main__":
    unittest.main()

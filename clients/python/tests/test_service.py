"""The client against the built service ($ZO_TTS_BINARY, else this checkout's
build/zo-tts), with ZoTts on threads and with AsyncZoTts."""

import asyncio
import os
import re
import signal
import unittest

from support import BothClients, pending, streamed, wav_rate

import zo_tts

# flite's diphone voices (kal, kal16) render a text to the same bytes every
# time, so a reply given to the wrong request shows.
IN_FLIGHT = [
    {"text": "The first of several requests, a little longer than the others.", "voice": "flite:cmu_us_kal"},
    {"text": "Second.", "voice": "flite:cmu_us_kal16"},
    {"text": "Second.", "voice": "flite:cmu_us_kal"},
    {"text": "The fourth, faster.", "voice": "flite:cmu_us_kal16", "rate": 0.9},
    {"text": "The fifth, pitched up.", "voice": "flite:cmu_us_kal", "pitch": 1.6},
    {"text": "The sixth.", "voice": "flite:cmu_us_kal16"},
]


class RunningService(BothClients):
    def test_lists_the_voices(self):
        async def case(client):
            tts = await client.start()
            voices = await tts.voices()
            await tts.close()
            self.assertGreater(len(voices), 5)
            self.assertEqual(voices[0].id, "flite:cmu_us_slt")
            self.assertEqual(len({v.id for v in voices}), len(voices))
            for voice in voices:
                self.assertRegex(voice.id, r"^(flite|festival|espeak-ng):")
                self.assertIn(voice.quality, (1, 2, 3))
                self.assertIn(voice.gender, (0, 1, 2))
                self.assertTrue(voice.name and voice.lang, voice)

        self.run_both(case)

    def test_speaks_with_each_engine_at_its_rate(self):
        cases = [
            ({"voice": "flite:cmu_us_slt"}, "flite:cmu_us_slt", 16000),
            ({"voice": "flite:cmu_us_kal"}, "flite:cmu_us_kal", 8000),
            ({"voice": "espeak-ng:gmw/en-US"}, "espeak-ng:gmw/en-US", 22050),
            ({"lang": "de-DE"}, re.compile(r"^espeak-ng:.*/de"), 22050),
            ({"voice": "festival:ked_diphone"}, "festival:ked_diphone", 16000),
            ({}, "", 32000),  # the default voice: Festival's HTS slt
        ]

        async def case(client):
            tts = await client.start()
            spoken = await asyncio.gather(*(tts.speak("Hello there.", **request) for request, _, _ in cases))
            await tts.close()
            for (request, voice, rate), speech in zip(cases, spoken):
                if isinstance(voice, str):
                    self.assertEqual(speech.voice, voice, request)
                else:
                    self.assertRegex(speech.voice, voice)
                self.assertEqual(speech.wav[:4], b"RIFF", request)
                self.assertEqual(wav_rate(speech.wav), rate, request)
                self.assertGreater(len(speech.wav), 44 + rate // 10, "at least a tenth of a second")
                self.assertIsInstance(speech.ms, int)

        self.run_both(case)

    def test_matches_replies_in_flight_to_their_requests(self):
        async def case(client):
            tts = await client.start()
            together = await asyncio.gather(*(tts.speak(**r) for r in IN_FLIGHT))
            alone = [await tts.speak(**r) for r in IN_FLIGHT]
            await tts.close()
            self.assertEqual(len({s.wav for s in alone}), len(IN_FLIGHT), "every request sounds different")
            for request, t, a in zip(IN_FLIGHT, together, alone):
                self.assertEqual(t.voice, request["voice"])
                self.assertEqual(t.wav, a.wav, request)

        self.run_both(case)

    def test_an_unusable_text_gets_the_services_message_and_the_service_goes_on(self):
        async def case(client):
            tts = await client.start()
            results = await asyncio.gather(
                *(tts.speak(text) for text in ("", " \n\t ", "x" * 2001)), return_exceptions=True
            )
            for result in results:
                self.assertIsInstance(result, zo_tts.ReplyError)
                self.assertEqual(result.error, "invalid text")
            self.assertEqual((await tts.speak("Still here.")).wav[:4], b"RIFF")
            await tts.close()

        self.run_both(case)

    def test_a_killed_service_fails_every_pending_call(self):
        async def case(client):
            tts = await client.start()
            long = "This is a long sentence that takes the engine a while to render. " * 30
            calls = asyncio.gather(*(tts.speak(long) for _ in range(4)), return_exceptions=True)
            # Give the requests time to go out; any still unsent when the
            # service dies must fail the same way.
            await asyncio.sleep(0.2)
            os.kill(tts.pid, signal.SIGKILL)
            results = await calls
            for error in results:
                self.assertIsInstance(error, zo_tts.ServiceExitedError)
                self.assertEqual(error.returncode, -signal.SIGKILL)
                self.assertRegex(str(error), r"^zo-tts was killed by SIGKILL with \d request\(s\) unanswered$")
            with self.assertRaises(zo_tts.ServiceExitedError):
                await tts.speak("Hello.")
            await tts.close()

        self.run_both(case)


# Over 1,000 bytes, so the service cuts it into pieces: its first sentence
# alone, then the rest.
LONG = "Hello there. " + " ".join(f"Sentence number {n} goes on for a few more words." for n in range(1, 25))


class Streaming(BothClients):
    def test_the_parts_joined_are_the_unstreamed_samples_and_boundaries(self):
        cases = [
            ({"voice": "flite:cmu_us_kal16"}, 16000),
            ({"voice": "espeak-ng:gmw/en-US", "rate": 0.7}, 22050),
            ({"voice": "festival:ked_diphone", "sample_rate": 24000}, 24000),
            ({}, 32000),  # the default voice
        ]

        async def case(client):
            tts = await client.start()
            for request, rate in cases:
                whole = await tts.speak(LONG, boundaries=True, **request)
                parts, stream = await streamed(tts, LONG, boundaries=True, **request)
                self.assertGreater(len(parts), 1, request)
                self.assertEqual([p.index for p in parts], list(range(len(parts))), request)
                self.assertEqual({p.sample_rate for p in parts}, {rate}, request)
                self.assertEqual(whole.sample_rate, rate, request)
                self.assertEqual(b"".join(p.pcm for p in parts), whole.pcm, request)
                self.assertEqual([w for p in parts for w in p.words], whole.words, request)
                self.assertEqual([s for p in parts for s in p.sentences], whole.sentences, request)
                self.assertEqual((stream.parts, stream.voice), (len(parts), whole.voice), request)
                self.assertIsInstance(stream.ms, int)
            plain, _ = await streamed(tts, "Hi.")
            self.assertIsNone(plain[0].words, "boundaries only when asked")
            self.assertEqual(pending(tts), 0)
            await tts.close()

        self.run_both(case)

    def test_a_chapter_goes_only_streamed(self):
        chapter = " ".join([LONG] * 5)
        self.assertGreater(len(chapter), 2000)

        async def case(client):
            tts = await client.start()
            with self.assertRaises(zo_tts.ReplyError):
                await tts.speak(chapter, voice="flite:cmu_us_kal")
            parts, _ = await streamed(tts, chapter, voice="flite:cmu_us_kal", boundaries=True)
            words = [w for p in parts for w in p.words]
            start, length = words[-1][0], words[-1][1]
            self.assertEqual(chapter[start:start + length], "words", "the last word is the chapter's")
            self.assertEqual(sorted(words), words)
            await tts.close()

        self.run_both(case)

    def test_a_refused_stream_raises_the_reply_error(self):
        async def case(client):
            tts = await client.start()
            with self.assertRaises(zo_tts.ReplyError) as raised:
                await streamed(tts, "   ")
            self.assertEqual(raised.exception.error, "invalid text")
            await tts.close()

        self.run_both(case)


class Cancelling(unittest.TestCase):
    """A call given up while the service renders is cancelled there; the
    service answers the next request as usual."""

    def test_a_cancelled_speak_and_a_stream_left_early(self):
        async def case():
            async with await zo_tts.AsyncZoTts.start() as tts:
                speaking = asyncio.ensure_future(tts.speak(LONG, voice="festival:ked_diphone"))
                await asyncio.sleep(0.05)
                speaking.cancel()
                with self.assertRaises(asyncio.CancelledError):
                    await speaking
                async for part in tts.stream(LONG):
                    self.assertEqual(part.index, 0)
                    break
                with self.assertRaises(asyncio.TimeoutError):
                    await asyncio.wait_for(tts.speak(LONG), 0.05)
                self.assertEqual(tts._session.pending(), 0)
                self.assertEqual((await tts.speak("Next.", voice="flite:cmu_us_kal")).voice, "flite:cmu_us_kal")

        asyncio.run(case())

    def test_the_threaded_clients_timeout(self):
        with zo_tts.ZoTts.start() as tts:
            with self.assertRaises(zo_tts.ReplyTimeoutError):
                tts.speak(LONG, timeout=0.05)
            with tts.stream(LONG) as stream:
                self.assertEqual(next(stream).index, 0)
            self.assertEqual(tts._session.pending(), 0)
            self.assertEqual(tts.speak("Next.", voice="flite:cmu_us_kal").voice, "flite:cmu_us_kal")
            self.assertEqual(tts.speak("Next.", sample_rate=8000).sample_rate, 8000)


class ContextManagers(unittest.TestCase):
    def test_with_closes_the_service(self):
        with zo_tts.ZoTts.start() as tts:
            self.assertEqual(tts.speak("Hi.", voice="flite:cmu_us_kal").voice, "flite:cmu_us_kal")
        self.assertEqual(tts.returncode, 0)
        with self.assertRaises(zo_tts.ClosedError):
            tts.voices()

    def test_async_with_closes_the_service(self):
        async def case():
            async with await zo_tts.AsyncZoTts.start() as tts:
                self.assertEqual((await tts.speak("Hi.", voice="flite:cmu_us_kal")).voice, "flite:cmu_us_kal")
            self.assertEqual(tts.returncode, 0)
            with self.assertRaises(zo_tts.ClosedError):
                await tts.voices()

        asyncio.run(case())


class Boundaries(BothClients):
    def test_each_engines_words_are_slices_of_the_text(self):
        plain = "Hello there, my friend. Good morning."
        # Characters beyond the Basic Multilingual Plane before the words
        # shift every UTF-16 offset the service sends by one per character.
        astral = "  😀😀 Hello there, my friend. 𝄞 Good morning."
        words = ["Hello", "there", "my", "friend", "Good", "morning"]
        voices = ["flite:cmu_us_kal16", "espeak-ng:gmw/en-US", "festival:cmu_us_slt_arctic_hts"]
        cases = [(voice, plain) for voice in voices] + [(voice, astral) for voice in voices[1:]]

        async def case(client):
            tts = await client.start()
            spoken = await asyncio.gather(*(tts.speak(t, voice=v, boundaries=True) for v, t in cases))
            await tts.close()
            if spoken[0].words is None:
                self.skipTest("this service does not report boundaries")
            for (voice, text), speech in zip(cases, spoken):
                heard = [text[s : s + n].strip(",.") for s, n, _ in speech.words]
                self.assertEqual([w for w in heard if w.isalpha()], words, (voice, text))
                times = [ms for _, _, ms in speech.words]
                self.assertEqual(times, sorted(times), voice)
                # However an engine groups them, every word lies in a
                # sentence, and sentences are slices of the text in order.
                sentences = [(s, s + n) for s, n, _ in speech.sentences]
                self.assertEqual(sentences, sorted(sentences), voice)
                for s, n, _ in speech.words:
                    self.assertTrue(any(a <= s and s + n <= b for a, b in sentences), (voice, text[s : s + n]))
                self.assertTrue(text[sentences[-1][0] : sentences[-1][1]].endswith("Good morning."), voice)

        self.run_both(case)


def peak(pcm: bytes) -> int:
    return max((abs(int.from_bytes(pcm[i : i + 2], "little", signed=True)) for i in range(0, len(pcm) - 1, 2)), default=0)


class Markup(BothClients):
    # An astral character before the marks shifts the service's UTF-16
    # offsets from the Python string's: the marks' words must still match.
    DOCUMENT = ('<speak xml:lang="en-US"><mark name="start"/>Hello 😀 there. <break time="300ms"/>'
                'And now <mark name="middle"/>something else, <mark name="end"/>at last.</speak>')

    def test_each_engine_gives_the_marks_where_the_next_word_begins(self):
        voices = ["flite:cmu_us_kal", "espeak-ng:gmw/en-US", "festival:ked_diphone"]

        async def case(client):
            tts = await client.start()
            spoken = await asyncio.gather(*(tts.speak(self.DOCUMENT, voice=v, ssml=True, boundaries=True) for v in voices))
            unmarked = await tts.speak("<speak>Hello.</speak>", ssml=True, voice=voices[0])
            await tts.close()
            self.assertIsNone(unmarked.marks)
            for voice, speech in zip(voices, spoken):
                self.assertEqual([m.name for m in speech.marks], ["start", "middle", "end"], voice)
                audio_ms = len(speech.pcm) / 2 / speech.sample_rate * 1000
                for mark in speech.marks:
                    after = self.DOCUMENT.index(f'name="{mark.name}"')
                    word = next(w for w in speech.words if w.start >= after)
                    self.assertEqual(mark.ms, word.ms, (voice, mark))
                    self.assertLess(mark.ms, audio_ms, (voice, mark))

        self.run_both(case)

    def test_a_streamed_documents_parts_carry_its_marks(self):
        text = "<speak>" + "".join(
            f'<p><mark name="p{n}"/>Paragraph {n} has a sentence that goes on for a while, as long texts do.</p>'
            for n in range(12)) + "</speak>"

        async def case(client):
            tts = await client.start()
            whole = await tts.speak(text, voice="flite:cmu_us_kal", ssml=True)
            parts, _ = await streamed(tts, text, voice="flite:cmu_us_kal", ssml=True)
            await tts.close()
            self.assertGreater(len(parts), 1)
            self.assertEqual([m for p in parts for m in p.marks or []], whole.marks)
            self.assertEqual([m.name for m in whole.marks], [f"p{n}" for n in range(12)])

        self.run_both(case)

    def test_a_malformed_document_is_invalid_ssml(self):
        documents = ["<speak>Hello", "<speak><s>Hello</speak>", "<speak>a &nope; b</speak>",
                     '<!DOCTYPE speak [<!ENTITY x SYSTEM "file:///etc/passwd">]><speak>&x;</speak>']

        async def case(client):
            tts = await client.start()
            for text in documents:
                with self.assertRaises(zo_tts.ReplyError, msg=text) as raised:
                    await tts.speak(text, ssml=True)
                self.assertEqual(raised.exception.error, "invalid ssml", text)
                with self.assertRaises(zo_tts.ReplyError, msg=text) as raised:
                    await streamed(tts, text, ssml=True)
                self.assertEqual(raised.exception.error, "invalid ssml", text)
            # Without ssml the same text is spoken as written.
            self.assertGreater(len((await tts.speak(documents[0])).pcm), 0)
            await tts.close()

        self.run_both(case)

    def test_volume_scales_the_samples_and_keeps_the_length(self):
        cases = [(1.0, 1.0), (0.5, 0.5), (0.0, 0.0), (4.0, 1.0)]  # 4.0 clamped by the service

        async def case(client):
            tts = await client.start()
            text, voice = "Volume changes the loudness only.", "flite:cmu_us_kal"
            full = await tts.speak(text, voice=voice)
            spoken = [await tts.speak(text, voice=voice, volume=v) for v, _ in cases]
            await tts.close()
            for (volume, ratio), speech in zip(cases, spoken):
                self.assertEqual(len(speech.pcm), len(full.pcm), volume)
                self.assertLessEqual(abs(peak(speech.pcm) - ratio * peak(full.pcm)), 1, volume)

        self.run_both(case)


if __name__ == "__main__":
    unittest.main()

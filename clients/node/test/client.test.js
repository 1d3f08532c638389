import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';
import { after, before, describe, it } from 'node:test';

import { ZoTts, ZoTtsError, defaultBinary } from '../index.js';

const binary = defaultBinary();
const fake = fileURLToPath(new URL('./fake-service.js', import.meta.url));

// The sample rate in a WAV file's header.
const wavRate = (wav) => wav.readUInt32LE(24);

describe('a running service', () => {
  let tts;
  before(async () => {
    tts = await ZoTts.start(binary);
  });
  after(() => tts.close());

  it('is ready with a process id', () => {
    assert.equal(typeof tts.pid, 'number');
  });

  it('lists its voices', async () => {
    const voices = await tts.voices();
    assert.ok(voices.length > 5);
    for (const voice of voices) {
      assert.deepEqual(Object.keys(voice).sort(), ['gender', 'id', 'lang', 'name', 'quality']);
      assert.match(voice.id, /^(flite|festival|espeak-ng):/);
    }
    assert.equal(new Set(voices.map((v) => v.id)).size, voices.length);
    assert.equal(voices[0].id, 'flite:cmu_us_slt');
  });

  it('matches concurrent replies to their requests by id', async () => {
    // flite's diphone voices (kal, kal16) render the same text to the same
    // bytes every time, so a reply given to the wrong request shows.
    const requests = [
      { text: 'The first of several requests, a little longer than the others.', voice: 'flite:cmu_us_kal' },
      { text: 'Second.', voice: 'flite:cmu_us_kal16' },
      { text: 'Second.', voice: 'flite:cmu_us_kal' },
      { text: 'The fourth, faster.', voice: 'flite:cmu_us_kal16', rate: 0.9 },
      { text: 'The fifth, pitched up.', voice: 'flite:cmu_us_kal', pitch: 1.6 },
      { text: 'The sixth.', voice: 'flite:cmu_us_kal16' },
    ];
    const together = await Promise.all(requests.map((r) => tts.speak(r)));
    const alone = [];
    for (const r of requests) alone.push(await tts.speak(r));
    requests.forEach((r, i) => {
      assert.equal(together[i].voice, r.voice, `request ${i}`);
      assert.ok(together[i].wav.equals(alone[i].wav), `request ${i}: the same WAV as when sent alone`);
      assert.equal(typeof together[i].ms, 'number');
    });
  });

  it('speaks with the voice asked for, at its rate', async () => {
    const cases = [
      { request: { voice: 'flite:cmu_us_slt' }, voice: 'flite:cmu_us_slt', rate: 16000 },
      { request: { voice: 'flite:cmu_us_kal' }, voice: 'flite:cmu_us_kal', rate: 8000 },
      { request: { voice: 'espeak-ng:gmw/en-US' }, voice: 'espeak-ng:gmw/en-US', rate: 22050 },
      { request: { lang: 'de-DE' }, voice: /^espeak-ng:.*\/de/, rate: 22050 },
      { request: { voice: 'festival:ked_diphone' }, voice: 'festival:ked_diphone', rate: 16000 },
      // The default voice: Festival's HTS slt.
      { request: {}, voice: '', rate: 32000 },
    ];
    const spoken = await Promise.all(cases.map((c) => tts.speak({ text: 'Hello there.', ...c.request })));
    cases.forEach((c, i) => {
      if (typeof c.voice === 'string') assert.equal(spoken[i].voice, c.voice);
      else assert.match(spoken[i].voice, c.voice);
      assert.equal(spoken[i].wav.toString('latin1', 0, 4), 'RIFF');
      assert.equal(wavRate(spoken[i].wav), c.rate, JSON.stringify(c.request));
    });
  });

  // é is one UTF-16 unit and two bytes of UTF-8, the emoji two units.
  const marked = '  Hello, caf\u00e9 \u{1F600} world. Another sentence follows.';
  const markedWords = ['Hello', 'caf\u00e9', 'world', 'Another', 'sentence', 'follows'];
  const markedVoices = [
    { voice: 'espeak-ng:gmw/en-US' },
    { voice: 'festival:ked_diphone' },
    // flite reads the text as ASCII ("cafe"): its offsets are still the
    // string's.
    { voice: 'flite:cmu_us_kal' },
  ];
  for (const { voice } of markedVoices) {
    it(`says where each word and sentence is spoken, in offsets of the string as sent: ${voice}`, async () => {
      const spoken = await tts.speak({ text: marked, voice, boundaries: true });
      const audioMs = ((spoken.wav.length - 44) / 2 / wavRate(spoken.wav)) * 1000;
      const slices = spoken.words.map(([start, length]) => marked.substr(start, length));
      // Some engines name the emoji ("grinning face"), some skip it.
      assert.deepEqual(slices.filter((word) => word !== '\u{1F600}'), markedWords);
      const times = spoken.words.map(([, , ms]) => ms);
      assert.deepEqual(times, [...times].sort((a, b) => a - b), 'words in time order');
      assert.ok(times.every((ms) => Number.isInteger(ms) && ms >= 0 && ms < audioMs), 'inside the audio');
      assert.deepEqual(spoken.sentences.map(([start, length]) => marked.substr(start, length).trim()),
        ['Hello, caf\u00e9 \u{1F600} world.', 'Another sentence follows.']);
      // A sentence's time is its first word's.
      assert.deepEqual(spoken.sentences.map(([, , ms]) => ms), [times[0], times[slices.indexOf('Another')]]);
      const plain = await tts.speak({ text: marked, voice });
      assert.ok(!('words' in plain) && !('sentences' in plain), 'nothing unasked');
    });
  }

  it("rejects an unusable text with the service's message and goes on", async () => {
    const texts = ['', ' \n\t ', 'x'.repeat(2001), 42, undefined];
    const results = await Promise.allSettled(texts.map((text) => tts.speak({ text })));
    results.forEach((result, i) => {
      assert.equal(result.status, 'rejected', `text ${i}`);
      assert.ok(result.reason instanceof ZoTtsError);
      assert.equal(result.reason.message, 'invalid text');
      assert.equal(result.reason.code, 'ZO_TTS_REPLY');
    });
    const spoken = await tts.speak({ text: 'Still here.' });
    assert.equal(spoken.wav.toString('latin1', 0, 4), 'RIFF');
  });
});

describe('a service that ends', () => {
  it('rejects every pending call when it is killed, and every later one', async () => {
    const tts = await ZoTts.start(binary);
    // Stopped first, so that it answers none of them (it lists its voices
    // in well under a millisecond, now and then before the kill arrived).
    process.kill(tts.pid, 'SIGSTOP');
    const long = 'This is a long sentence that takes the engine a while to render. '.repeat(30);
    const pending = [1, 2, 3, 4].map(() => tts.speak({ text: long }));
    pending.push(tts.voices());
    process.kill(tts.pid, 'SIGKILL');
    const results = await Promise.allSettled(pending);
    for (const result of results) {
      assert.equal(result.status, 'rejected');
      assert.equal(result.reason.code, 'ZO_TTS_EXITED');
      assert.match(result.reason.message, /zo-tts was killed by SIGKILL with 5 request\(s\) unanswered/);
      assert.equal(result.reason.signal, 'SIGKILL');
    }
    await assert.rejects(tts.speak({ text: 'Hello.' }), { code: 'ZO_TTS_EXITED' });
    await tts.close();
  });

  it('rejects pending calls when it is closed', async () => {
    const tts = await ZoTts.start(process.execPath, { args: [fake, 'silent'] });
    const pending = assert.rejects(tts.speak({ text: 'Never answered.' }), { code: 'ZO_TTS_CLOSED' });
    await tts.close();
    await pending;
    await assert.rejects(tts.voices(), { code: 'ZO_TTS_CLOSED' });
  });

  it('rejects every pending call when it prints a line without the marker', async () => {
    const tts = await ZoTts.start(process.execPath, { args: [fake, 'stray'] });
    const results = await Promise.allSettled([tts.speak({ text: 'One.' }), tts.speak({ text: 'Two.' }), tts.voices()]);
    for (const result of results) {
      assert.equal(result.status, 'rejected');
      assert.equal(result.reason.code, 'ZO_TTS_PROTOCOL');
      assert.equal(result.reason.message, 'zo-tts printed a line that is not a reply: "debug: request received"');
    }
    await tts.close();
  });
});

describe('boundaries', () => {
  it('are asked for only with boundaries: true, and returned as the service gives them', async () => {
    const tts = await ZoTts.start(process.execPath, { args: [fake, 'speaks'] });
    // é is one UTF-16 unit, the emoji two: the offsets are the string's own.
    const text = 'H\u00e9 \u{1F600} there';
    const cases = [
      { boundaries: true, words: [[0, 2, 0], [3, 2, 100], [6, 5, 200]], sentences: [[0, 11, 0]] },
      { boundaries: false },
      { boundaries: 'yes' },
      { boundaries: 1 },
      {},
    ];
    const spoken = await Promise.all(cases.map((c) => tts.speak({ text, voice: 'fake:voice', boundaries: c.boundaries })));
    cases.forEach((c, i) => {
      const what = JSON.stringify(c.boundaries);
      assert.equal(spoken[i].wav.toString('latin1', 0, 4), 'RIFF', what);
      assert.equal(spoken[i].voice, 'fake:voice', what);
      if (c.words) {
        assert.deepEqual(spoken[i].words, c.words, what);
        assert.deepEqual(spoken[i].sentences, c.sentences, what);
        assert.deepEqual(spoken[i].words.map(([start, length]) => text.substr(start, length)), ['H\u00e9', '\u{1F600}', 'there']);
      } else {
        assert.ok(!('words' in spoken[i]) && !('sentences' in spoken[i]), what);
      }
    });
    await tts.close();
  });
});

describe('starting', () => {
  const cases = [
    { what: 'a missing binary', binary: '/nonexistent/zo-tts', args: [], code: 'ZO_TTS_START', message: /ENOENT/ },
    { what: 'a service that exits before it is ready', binary: process.execPath, args: [fake, 'no-ready'],
      code: 'ZO_TTS_EXITED', message: /exited with status 2 before its ready line/ },
  ];
  for (const c of cases) {
    it(`fails clearly for ${c.what}`, async () => {
      await assert.rejects(ZoTts.start(c.binary, { args: c.args }), (error) => {
        assert.ok(error instanceof ZoTtsError);
        assert.equal(error.code, c.code);
        assert.match(error.message, c.message);
        return true;
      });
    });
  }
});

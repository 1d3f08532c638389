// speak({ ssml, volume }): what the client sends for them, and what it hands
// back (marks, "invalid ssml", the scaled samples) from the built service.
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';
import { after, before, describe, it } from 'node:test';

import { ZoTts, ZoTtsError, defaultBinary } from '../index.js';

const fake = fileURLToPath(new URL('./fake-service.js', import.meta.url));
// The service's WAV: a 44-byte header, then the samples.
const samples = (wav) => wav.subarray(44, 44 + wav.readUInt32LE(40));
const audioMs = (wav) => (samples(wav).length / 2 / wav.readUInt32LE(24)) * 1000;
const peak = (wav) => {
  const pcm = samples(wav);
  let most = 0;
  for (let at = 0; at + 1 < pcm.length; at += 2) most = Math.max(most, Math.abs(pcm.readInt16LE(at)));
  return most;
};

describe('the line sent for ssml and volume', () => {
  // Each request is held by the stand-in until cancelled; it then lists the
  // lines it read as its voices.
  const cases = [
    { options: { ssml: true }, line: '{"id":ID,"text":"T","ssml":true}' },
    { options: { ssml: false }, line: '{"id":ID,"text":"T"}' },
    { options: { volume: 0.5 }, line: '{"id":ID,"text":"T","volume":0.5}' },
    { options: { volume: 0 }, line: '{"id":ID,"text":"T","volume":0}' },
    // Out of range goes as given, as rate does: the service clamps it.
    { options: { volume: 1.5 }, line: '{"id":ID,"text":"T","volume":1.5}' },
    { options: { volume: -1 }, line: '{"id":ID,"text":"T","volume":-1}' },
    { options: { volume: 1, ssml: true, boundaries: true, rate: 0.6 },
      line: '{"id":ID,"text":"T","rate":0.6,"boundaries":true,"volume":1,"ssml":true}' },
    { options: { volume: 0.25, ssml: true, stream: true }, line: '{"id":ID,"text":"T","volume":0.25,"ssml":true,"stream":true}' },
    { options: {}, line: '{"id":ID,"text":"T"}' },
  ];

  let tts;
  before(async () => {
    tts = await ZoTts.start(process.execPath, { args: [fake, 'holds'] });
  });
  after(() => tts.close());

  it('carries each only when given, after the members that were always sent', async () => {
    const controller = new AbortController();
    const held = cases.map((c) => {
      const request = { text: 'T', ...c.options, signal: controller.signal };
      if (c.options.stream) return tts.speak(request).next().catch((error) => error);
      return tts.speak(request).catch((error) => error);
    });
    controller.abort();
    await Promise.all(held);
    const read = (await tts.voices()).map((voice) => voice.id).filter((line) => !line.includes('cancel'));
    assert.equal(read.length, cases.length);
    cases.forEach((c, i) => assert.equal(read[i], c.line.replace('ID', String(i + 1)), JSON.stringify(c.options)));
  });
});

describe('ssml and volume of the wrong type', () => {
  const cases = [
    { input: { ssml: 'true' }, error: TypeError },
    { input: { ssml: 1 }, error: TypeError },
    { input: { ssml: null }, error: TypeError },
    { input: { volume: '0.5' }, error: TypeError },
    { input: { volume: null }, error: TypeError },
    { input: { volume: NaN }, error: RangeError },
    { input: { volume: Infinity }, error: RangeError },
  ];
  // The stand-in answers every request: one that reached it would resolve.
  let tts;
  before(async () => {
    tts = await ZoTts.start(process.execPath, { args: [fake, 'speaks'] });
  });
  after(() => tts.close());

  it('reject before anything is sent, streamed or not', async () => {
    for (const c of cases) {
      const what = `${Object.keys(c.input)[0]}: ${String(Object.values(c.input)[0])}`;
      await assert.rejects(tts.speak({ text: 'x', ...c.input }), c.error, what);
      await assert.rejects(tts.speak({ text: 'x', ...c.input, stream: true }).next(), c.error, `streamed ${what}`);
    }
  });
});

describe('a service that reads ssml', () => {
  let tts;
  before(async () => {
    tts = await ZoTts.start(defaultBinary());
  });
  after(() => tts.close());

  const voices = ['flite:cmu_us_kal', 'espeak-ng:gmw/en-US', 'festival:ked_diphone'];
  const document = '<speak><mark name="start"/>Hello there. <break time="400ms"/>' +
    'And now <mark name="middle"/>something else, <mark name="end"/>at last.</speak>';
  for (const voice of voices) {
    it(`returns the marks in document order, inside the audio: ${voice}`, async () => {
      const spoken = await tts.speak({ text: document, voice, ssml: true, boundaries: true });
      assert.deepEqual(spoken.marks.map(([name]) => name), ['start', 'middle', 'end']);
      const times = spoken.marks.map(([, ms]) => ms);
      assert.deepEqual(times, [...times].sort((a, b) => a - b));
      assert.ok(times.every((ms) => Number.isInteger(ms) && ms >= 0 && ms < audioMs(spoken.wav)), String(times));
      // A mark is where the next word begins.
      const wordAt = (name) => spoken.words.find(([start]) => start >= document.indexOf(`name="${name}"`));
      for (const [name, ms] of spoken.marks) assert.equal(ms, wordAt(name)[2], name);
      const unmarked = await tts.speak({ text: 'Hello there.', voice, ssml: true });
      assert.ok(!('marks' in unmarked), 'no marks member without marks');
    });
  }

  it('hands on the marks of each streamed part, as the whole has them', async () => {
    const paragraph = (n) => `<p><mark name="p${n}"/>Paragraph ${n} has a sentence that goes on for a while, as long texts do.</p>`;
    const long = `<speak>${Array.from({ length: 12 }, (_, n) => paragraph(n)).join('')}</speak>`;
    const request = { text: long, voice: 'flite:cmu_us_kal', ssml: true };
    const whole = await tts.speak(request);
    const parts = [];
    for await (const part of tts.speak({ ...request, stream: true })) parts.push(part);
    assert.ok(parts.length > 1, `${parts.length} part(s)`);
    assert.deepEqual(parts.flatMap((p) => p.marks ?? []), whole.marks);
    assert.equal(whole.marks.length, 12);
  });

  it('rejects a document that is not well-formed with "invalid ssml" and goes on', async () => {
    const documents = ['<speak>Hello', '<speak><p>Hello</speak>', '<speak>a &bogus; b</speak>',
      '<!DOCTYPE speak [<!ENTITY a "aaaa">]><speak>&a;</speak>'];
    for (const text of documents) {
      for (const stream of [false, true]) {
        const call = stream ? tts.speak({ text, ssml: true, stream }).next() : tts.speak({ text, ssml: true });
        await assert.rejects(call, (error) => {
          assert.ok(error instanceof ZoTtsError, String(error));
          assert.equal(error.code, 'ZO_TTS_REPLY');
          assert.equal(error.message, 'invalid ssml', `${text}, stream: ${stream}`);
          return true;
        });
      }
    }
    // The same text without ssml is spoken as written.
    assert.ok(samples((await tts.speak({ text: '<speak>Hello' })).wav).length > 0);
  });

  it('scales the samples by volume, the length kept', async () => {
    const text = 'Volume changes the loudness only.';
    const voice = 'flite:cmu_us_kal';
    const full = await tts.speak({ text, voice });
    const cases = [
      { volume: 1, ratio: 1 },
      { volume: 0.5, ratio: 0.5 },
      { volume: 0, ratio: 0 },
      { volume: 3, ratio: 1 }, // clamped by the service
    ];
    for (const c of cases) {
      const spoken = await tts.speak({ text, voice, volume: c.volume });
      assert.equal(samples(spoken.wav).length, samples(full.wav).length, `volume ${c.volume}`);
      assert.ok(Math.abs(peak(spoken.wav) - c.ratio * peak(full.wav)) <= 1, `volume ${c.volume}: ${peak(spoken.wav)}`);
    }
  });
});

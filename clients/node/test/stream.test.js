// speak({ stream: true }): the parts as they come, against the built service
// and, for a failure after some parts, the stand-in.
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';
import { after, before, describe, it } from 'node:test';

import { ZoTts, ZoTtsError, defaultBinary } from '../index.js';

const fake = fileURLToPath(new URL('./fake-service.js', import.meta.url));

const wavRate = (wav) => wav.readUInt32LE(24);
// The service's WAV: a 44-byte header, then the samples.
const samples = (wav) => wav.subarray(44, 44 + wav.readUInt32LE(40));

async function collect(stream) {
  const parts = [];
  for await (const part of stream) parts.push(part);
  return parts;
}

describe('a streamed request', () => {
  let tts;
  before(async () => {
    tts = await ZoTts.start(defaultBinary());
  });
  after(() => tts.close());

  // Over 1,000 bytes, so that each engine cuts it into several parts.
  const long = 'The first sentence comes alone. '.concat(
    'Then the rest of the text follows, a sentence after another, as a reader would go on. '.repeat(12));
  const cases = [
    { voice: 'espeak-ng:gmw/en-US' },
    { voice: 'flite:cmu_us_kal' },
    { voice: 'festival:ked_diphone' },
    { voice: 'flite:cmu_us_slt', sampleRate: 48000 },
  ];
  for (const c of cases) {
    it(`gives parts whose samples, joined, are the unstreamed WAV's: ${JSON.stringify(c)}`, async () => {
      const request = { text: long, boundaries: true, ...c };
      const [whole, stream] = [await tts.speak(request), tts.speak({ ...request, stream: true })];
      assert.equal(stream.voice, null, 'no voice before the end');
      const parts = await collect(stream);
      assert.ok(parts.length > 1, `${parts.length} part(s)`);
      assert.deepEqual(parts.map((p) => p.index), parts.map((_, i) => i));
      for (const part of parts) {
        assert.equal(part.wav.toString('latin1', 0, 4), 'RIFF');
        assert.equal(part.sampleRate, wavRate(whole.wav));
        assert.ok(part.pcm.equals(samples(part.wav)), `part ${part.index}: pcm is its WAV's samples`);
      }
      assert.ok(Buffer.concat(parts.map((p) => p.pcm)).equals(samples(whole.wav)), 'the same samples');
      assert.deepEqual(parts.flatMap((p) => p.words), whole.words);
      assert.deepEqual(parts.flatMap((p) => p.sentences), whole.sentences);
      assert.equal(stream.voice, whole.voice);
      assert.equal(typeof stream.ms, 'number');
      if (c.sampleRate) assert.equal(parts[0].sampleRate, c.sampleRate);
    });
  }

  it('takes a chapter that a request without it may not carry', async () => {
    const chapter = long.repeat(5);
    assert.ok(chapter.length > 2000);
    await assert.rejects(tts.speak({ text: chapter, voice: 'flite:cmu_us_kal' }), /invalid text/);
    const parts = await collect(tts.speak({ text: chapter, voice: 'flite:cmu_us_kal', boundaries: true, stream: true }));
    const words = parts.flatMap((p) => p.words);
    const [start, length] = words.at(-1);
    assert.equal(chapter.slice(start, start + length), 'on', 'the last word is the chapter\'s');
    assert.ok(words.every((w, i) => i === 0 || (w[0] > words[i - 1][0] && w[2] >= words[i - 1][2])), 'in order');
  });

  it('of a short text is one part, without boundaries unless asked', async () => {
    const parts = await collect(tts.speak({ text: 'Hello there.', voice: 'flite:cmu_us_kal', stream: true }));
    assert.equal(parts.length, 1);
    assert.equal(parts[0].sampleRate, 8000);
    assert.ok(!('words' in parts[0]) && !('sentences' in parts[0]));
  });

  it("rejects with the service's message, and the service goes on", async () => {
    await assert.rejects(collect(tts.speak({ text: '   ', stream: true })), (error) => {
      assert.ok(error instanceof ZoTtsError);
      assert.equal(error.code, 'ZO_TTS_REPLY');
      assert.equal(error.message, 'invalid text');
      return true;
    });
    assert.equal((await tts.speak({ text: 'Still here.', voice: 'flite:cmu_us_kal' })).wav.toString('latin1', 0, 4), 'RIFF');
  });

  it('left early stops the rendering, and the next request is answered', async () => {
    const stream = tts.speak({ text: long, voice: 'festival:cmu_us_slt_arctic_hts', stream: true });
    let taken = 0;
    for await (const part of stream) {
      taken += 1;
      assert.equal(part.index, 0);
      break;
    }
    assert.equal(taken, 1);
    assert.deepEqual(await stream.next(), { value: undefined, done: true });
    assert.equal((await tts.speak({ text: 'Next.' })).wav.toString('latin1', 0, 4), 'RIFF');
  });
});

describe('a stream that fails after some parts', () => {
  it('gives the parts before the failure, then rejects', async () => {
    const tts = await ZoTts.start(process.execPath, { args: [fake, 'speaks'] });
    const text = 'One two FAIL three';
    const stream = tts.speak({ text, stream: true, boundaries: true });
    const parts = [];
    await assert.rejects(async () => {
      for await (const part of stream) parts.push(part);
    }, { name: 'ZoTtsError', code: 'ZO_TTS_REPLY', message: 'synthesis failed' });
    assert.deepEqual(parts.map((p) => [p.index, p.sampleRate, p.pcm.length, p.words]),
      [[0, 16000, 8, [[0, 3, 0]]], [1, 16000, 8, [[4, 3, 100]]]]);
    assert.equal(stream.voice, null);
    assert.deepEqual(await stream.next(), { value: undefined, done: true });
    await tts.close();
  });
});

// What every call does with its `signal`, and with options of the wrong
// type: neither leaves a call pending.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { after, before, describe, it } from 'node:test';

import { ZoTts, defaultBinary } from '../index.js';

const fake = fileURLToPath(new URL('./fake-service.js', import.meta.url));
const long = 'This is a long sentence that takes the engine a while to render. '.repeat(25);

const isAbortError = (error) => {
  assert.ok(error instanceof DOMException, String(error));
  assert.equal(error.name, 'AbortError');
  return true;
};

// How many calls the client still waits on: the service is stopped, one
// voices call is made, and the service is killed; the calls it leaves
// unanswered are that one and any left pending before.
async function pendingCalls(tts) {
  process.kill(tts.pid, 'SIGSTOP');
  // A signal takes effect when the process next enters the kernel: the
  // probe goes once it is seen stopped, so that it is never answered.
  const state = () => readFileSync(`/proc/${tts.pid}/stat`, 'latin1').replace(/^.*\) /s, '')[0];
  for (let i = 0; i < 1000 && state() !== 'T'; ++i) await new Promise((resolve) => setTimeout(resolve, 1));
  const probe = tts.voices().catch((error) => error);
  process.kill(tts.pid, 'SIGKILL');
  const error = await probe;
  assert.equal(error.code, 'ZO_TTS_EXITED', `the probe ended with ${error}`);
  return Number(/with (\d+) request\(s\) unanswered/.exec(error.message)[1]) - 1;
}

describe('options of the wrong type', () => {
  const cases = [
    { input: { text: 'x', rate: 'fast' }, error: TypeError },
    { input: { text: 'x', rate: 10n }, error: TypeError },
    { input: { text: 'x', rate: NaN }, error: RangeError },
    { input: { text: 'x', pitch: '1.5' }, error: TypeError },
    { input: { text: 'x', voice: 42 }, error: TypeError },
    { input: { text: 'x', lang: ['en'] }, error: TypeError },
    { input: { text: 'x', sampleRate: '16000' }, error: TypeError },
    { input: { text: 'x', sampleRate: 44100.5 }, error: RangeError },
    { input: { text: 'x', sampleRate: 96000 }, error: RangeError },
    { input: { text: 'x', signal: {} }, error: TypeError },
    // JSON holds no BigInt: the text cannot be sent.
    { input: { text: 10n }, error: TypeError },
  ];
  const label = (input) => JSON.stringify(input, (_, v) => (typeof v === 'bigint' ? `${v}n` : Number.isNaN(v) ? 'NaN' : v));

  it('reject, streamed or not, leaving nothing pending', async () => {
    const tts = await ZoTts.start(defaultBinary());
    for (const c of cases) {
      await assert.rejects(tts.speak(c.input), c.error, label(c.input));
      const stream = tts.speak({ ...c.input, stream: true });
      await assert.rejects(stream.next(), c.error, `streamed: ${label(c.input)}`);
      assert.deepEqual(await stream.next(), { value: undefined, done: true });
    }
    const calls = [null, 'Hello.', 5, { text: 'x', stream: 'yes' }];
    for (const input of calls) await assert.rejects(tts.speak(input), TypeError, String(input));
    await assert.rejects(tts.voices({ signal: 'now' }), TypeError);
    // The service still answers, and sees no trace of them.
    assert.equal((await tts.speak({ text: 'Hello.', voice: 'flite:cmu_us_kal' })).wav.toString('latin1', 0, 4), 'RIFF');
    assert.equal(await pendingCalls(tts), 0);
    await tts.close();
  });
});

describe('a signal', () => {
  let tts;
  before(async () => {
    tts = await ZoTts.start(defaultBinary());
  });
  after(() => tts.close());

  it('already aborted rejects every call at once', async () => {
    const signal = AbortSignal.abort();
    await assert.rejects(tts.speak({ text: 'Hello.', signal }), isAbortError);
    await assert.rejects(tts.speak({ text: 'Hello.', signal, stream: true }).next(), isAbortError);
    await assert.rejects(tts.voices({ signal }), isAbortError);
  });

  it('aborted in flight rejects with an AbortError carrying the reason, and the next request is answered', async () => {
    const controller = new AbortController();
    const speaking = tts.speak({ text: long, voice: 'festival:cmu_us_slt_arctic_hts', signal: controller.signal });
    setTimeout(() => controller.abort(new Error('the host moved on')), 20);
    await assert.rejects(speaking, (error) => isAbortError(error) && error.cause.message === 'the host moved on');
    const next = await tts.speak({ text: 'Next.', voice: 'flite:cmu_us_kal' });
    assert.equal(next.wav.toString('latin1', 0, 4), 'RIFF');
  });

  it('aborted during a stream rejects its iteration, dropping the parts not taken', async () => {
    const controller = new AbortController();
    // Festival's HTS voice takes far longer for the rest than for the first part.
    const stream = tts.speak({ text: long, voice: 'festival:cmu_us_slt_arctic_hts', stream: true, signal: controller.signal });
    const first = await stream.next();
    assert.equal(first.value.index, 0);
    controller.abort();
    await assert.rejects(stream.next(), isAbortError);
    assert.deepEqual(await stream.next(), { value: undefined, done: true });
    const parts = [];
    for await (const part of tts.speak({ text: 'Next.', voice: 'flite:cmu_us_kal', stream: true })) parts.push(part);
    assert.equal(parts.length, 1);
  });

  // Last: counting the pending calls ends the service.
  it('aborted after the reply changes nothing', async () => {
    const controller = new AbortController();
    const spoken = await tts.speak({ text: 'Hello.', voice: 'flite:cmu_us_kal', signal: controller.signal });
    controller.abort();
    assert.equal(spoken.wav.toString('latin1', 0, 4), 'RIFF');
    assert.equal(await pendingCalls(tts), 0);
  });
});

describe('what a signal sends', () => {
  it('is a cancel for a speak request in flight, nothing when it was aborted before', async () => {
    // The stand-in answers a speak request only with "cancelled" once it is
    // cancelled, and lists the lines it has read as its voices.
    const tts = await ZoTts.start(process.execPath, { args: [fake, 'holds'] });
    const controller = new AbortController();
    const held = tts.speak({ text: 'Held.', signal: controller.signal });
    const stream = tts.speak({ text: 'Streamed.', stream: true });
    const listed = tts.voices({ signal: controller.signal });
    await assert.rejects(tts.speak({ text: 'Never sent.', signal: AbortSignal.abort() }), isAbortError);
    controller.abort();
    await assert.rejects(held, isAbortError);
    await assert.rejects(listed, isAbortError);
    await stream.return();
    const read = (await tts.voices()).map((voice) => voice.id);
    assert.deepEqual(read, [
      '{"id":1,"text":"Held."}',
      '{"id":2,"text":"Streamed.","stream":true}',
      '{"id":3,"cmd":"voices"}',
      '{"cmd":"cancel","id":1}',
      '{"cmd":"cancel","id":2}',
    ]);
    assert.equal(await pendingCalls(tts), 0);
    await tts.close();
  });
});

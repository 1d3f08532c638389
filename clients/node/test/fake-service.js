// A stand-in for zo-tts that behaves as its argument says, for testing
// how the client reports it and what it passes on:
//   stray     ready, then a line without the marker on the first request
//   no-ready  exits with status 2 before the ready line
//   silent    ready, then reads requests and never answers
//   speaks    ready, then answers voices with one voice "fake:voice" and
//             speak with a WAV of four samples; when the request has
//             "boundaries": true, also with a word per run of non-space
//             characters of its text (100 ms apart) and one sentence of all
//             of it, in UTF-16 code units as the service counts them;
//             with "stream": true, a part per word instead (its WAV, and
//             that word), then the last reply, or "synthesis failed" in
//             place of the part of a word FAIL
//   holds     ready, then answers no speak request until it is cancelled
//             (as the service does: "cancelled"), and voices with the lines
//             it has read before, each as a voice's id
import { createInterface } from 'node:readline';

const MARKER = '__ZO_TTS__';
const mode = process.argv[2];
if (mode === 'no-ready') process.exit(2);

function wav() {
  const samples = Buffer.from([1, 0, 2, 0, 3, 0, 4, 0]);
  const header = Buffer.alloc(44);
  header.write('RIFF', 0, 'latin1');
  header.writeUInt32LE(36 + samples.length, 4);
  header.write('WAVEfmt ', 8, 'latin1');
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(1, 22);
  header.writeUInt32LE(16000, 24);
  header.writeUInt32LE(32000, 28);
  header.writeUInt16LE(2, 32);
  header.writeUInt16LE(16, 34);
  header.write('data', 36, 'latin1');
  header.writeUInt32LE(samples.length, 40);
  return Buffer.concat([header, samples]).toString('base64');
}

function stream(request) {
  const replies = [];
  for (const [index, m] of [...request.text.matchAll(/\S+/g)].entries()) {
    if (m[0] === 'FAIL') {
      replies.push({ id: request.id, ok: false, error: 'synthesis failed' });
      return replies;
    }
    const reply = { id: request.id, ok: true, part: index };
    if (request.boundaries === true) {
      reply.words = [[m.index, m[0].length, 100 * index]];
      reply.sentences = index === 0 ? [[0, request.text.length, 0]] : [];
    }
    replies.push({ ...reply, wav: wav() });
  }
  replies.push({ id: request.id, ok: true, done: true, parts: replies.length, voice: request.voice ?? '', ms: 1 });
  return replies;
}

function answer(request) {
  if (request.cmd === 'voices') {
    return { id: request.id, ok: true, voices: [{ id: 'fake:voice', name: 'Fake', lang: 'en-US', quality: 1, gender: 0 }] };
  }
  const reply = { id: request.id, ok: true };
  if (request.boundaries === true) {
    // JavaScript strings index UTF-16 code units, as the protocol counts.
    reply.words = [...request.text.matchAll(/\S+/g)].map((m, i) => [m.index, m[0].length, 100 * i]);
    reply.sentences = [[0, request.text.length, 0]];
  }
  return { ...reply, wav: wav(), voice: request.voice ?? '', ms: 1 };
}

process.stdout.write(`${MARKER}{"ready":true}\n`);
const send = (reply) => process.stdout.write(`${MARKER}${JSON.stringify(reply)}\n`);
const read = [];
createInterface({ input: process.stdin }).on('line', (line) => {
  if (mode === 'stray') process.stdout.write('debug: request received\n');
  const request = JSON.parse(line);
  if (mode === 'speaks') {
    if (request.stream === true) stream(request).forEach(send);
    else send(answer(request));
  }
  if (mode === 'holds') {
    if (request.cmd === 'voices') send({ id: request.id, ok: true, voices: read.map((id) => ({ id })) });
    if (request.cmd === 'cancel') send({ id: request.id, ok: false, error: 'cancelled' });
    read.push(line);
  }
});

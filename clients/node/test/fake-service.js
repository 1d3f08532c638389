// A stand-in for zo-tts that misbehaves as its argument says, for testing
// how the client reports it:
//   stray     ready, then a line without the marker on the first request
//   no-ready  exits with status 2 before the ready line
//   silent    ready, then reads requests and never answers
import { createInterface } from 'node:readline';

const mode = process.argv[2];
if (mode === 'no-ready') process.exit(2);
process.stdout.write('__ZO_TTS__{"ready":true}\n');
createInterface({ input: process.stdin }).on('line', () => {
  if (mode === 'stray') process.stdout.write('debug: request received\n');
});

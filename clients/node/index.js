// A host of the zo-tts service: starts it as a child process, writes one JSON
// request per line to its standard input and matches the reply lines on its
// standard output to the requests by id.
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { basename, dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const MARKER = '__ZO_TTS__';
const LINE_FEED = 0x0a;

/** An error from the service or from the process that runs it. */
export class ZoTtsError extends Error {
  /**
   * @param {string} message
   * @param {string} code 'ZO_TTS_REPLY' (the service answered "ok": false),
   *   'ZO_TTS_START', 'ZO_TTS_EXITED', 'ZO_TTS_PROTOCOL' or 'ZO_TTS_CLOSED'
   * @param {object} [details]
   */
  constructor(message, code, details = {}) {
    super(message);
    this.name = 'ZoTtsError';
    this.code = code;
    Object.assign(this, details);
  }
}

// The service built in the checkout this client sits in (clients/node of a
// zo-tts source tree), or null: an installed copy lives in some host's
// node_modules, where ../../build is none of its business.
function checkoutBinary() {
  const here = dirname(fileURLToPath(import.meta.url));
  const root = dirname(dirname(here));
  if (basename(here) !== 'node' || basename(dirname(here)) !== 'clients') return null;
  if (!existsSync(join(root, 'CMakeLists.txt')) || !existsSync(join(root, 'tools', 'zo_say'))) return null;
  const built = join(root, 'build', 'zo-tts');
  return existsSync(built) ? built : null;
}

/**
 * The service binary used when start() is given none: $ZO_TTS_BINARY, else
 * the checkout's build/zo-tts when this client sits in a built checkout,
 * else "zo-tts", which start() looks up on PATH (the installed service).
 */
export function defaultBinary() {
  if (process.env.ZO_TTS_BINARY) return process.env.ZO_TTS_BINARY;
  return checkoutBinary() ?? 'zo-tts';
}

function describeExit(code, signal) {
  return signal ? `was killed by ${signal}` : `exited with status ${code}`;
}

export class ZoTts {
  #child;
  #nextId = 1;
  #pending = new Map(); // id -> { resolve, reject, kind }
  #failure = null; // set once: every later call rejects with it
  #chunks = [];
  #exited;
  #onReady = null;

  /** Use ZoTts.start(). */
  constructor(child) {
    this.#child = child;
    this.#exited = new Promise((resolve) => child.once('close', resolve));
  }

  /**
   * Starts the service and resolves once it has printed its ready line.
   * @param {string} [binary] the zo-tts executable (default: defaultBinary())
   * @param {{args?: string[], env?: NodeJS.ProcessEnv}} [options]
   * @returns {Promise<ZoTts>}
   */
  static start(binary = defaultBinary(), options = {}) {
    return new Promise((resolve, reject) => {
      let child;
      try {
        child = spawn(binary, options.args ?? [], {
          stdio: ['pipe', 'pipe', 'inherit'],
          env: options.env ?? process.env,
        });
      } catch (error) {
        reject(new ZoTtsError(`cannot start ${binary}: ${error.message}`, 'ZO_TTS_START', { cause: error }));
        return;
      }
      // A bare name is looked up on PATH: say so when it is not there.
      const pathHint = String(binary).includes('/') ? '' : ' (not found on PATH; give its path or set ZO_TTS_BINARY)';
      const tts = new ZoTts(child);
      tts.#onReady = (error) => {
        tts.#onReady = null;
        if (error) reject(error);
        else resolve(tts);
      };
      child.once('error', (error) => {
        const hint = error.code === 'ENOENT' ? pathHint : '';
        tts.#fail(new ZoTtsError(`cannot start ${binary}: ${error.message}${hint}`, 'ZO_TTS_START', { cause: error }));
      });
      // A service that has died refuses our writes; its exit says why.
      child.stdin.on('error', () => {});
      child.stdout.on('data', (chunk) => tts.#receive(chunk));
      // 'close' comes after the last of standard output has been read, so
      // replies written just before the end are still delivered.
      child.once('close', (code, signal) => {
        const where = tts.#onReady ? 'before its ready line' : `with ${tts.#pending.size} request(s) unanswered`;
        tts.#fail(
          new ZoTtsError(`zo-tts ${describeExit(code, signal)} ${where}`, 'ZO_TTS_EXITED', {
            exitCode: code,
            signal,
          }),
        );
      });
    });
  }

  /** The service's process id. */
  get pid() {
    return this.#child.pid;
  }

  /**
   * The installed voices, in the service's order.
   * @returns {Promise<Array<{id: string, name: string, lang: string, quality: number, gender: number}>>}
   */
  voices() {
    return this.#request({ cmd: 'voices' }, 'voices');
  }

  /**
   * Renders `text` and resolves to the WAV file and the voice that spoke.
   * With `boundaries: true` it also resolves to `words` and `sentences`, as
   * the service gives them: [start, length, ms] triples, where start and
   * length count UTF-16 code units of `text` (text.substr(start, length) is
   * the word) and ms is where its sound begins in the WAV.
   * Rejects with a ZoTtsError carrying the service's message ("invalid text",
   * "synthesis failed") when it answers "ok": false.
   * @param {{text: string, voice?: string, lang?: string, rate?: number, pitch?: number, boundaries?: boolean}} request
   * @returns {Promise<{wav: Buffer, voice: string, ms: number, words?: number[][], sentences?: number[][]}>}
   */
  speak({ text, voice, lang, rate, pitch, boundaries } = {}) {
    const request = { text };
    if (voice !== undefined) request.voice = voice;
    if (lang !== undefined) request.lang = lang;
    if (rate !== undefined) request.rate = rate;
    if (pitch !== undefined) request.pitch = pitch;
    // Anything but true asks for nothing, as the service reads it.
    if (boundaries === true) request.boundaries = true;
    return this.#request(request, 'speak');
  }

  /**
   * Ends the service by closing its standard input and resolves once it has
   * exited. Calls still waiting for a reply are rejected: the service does not
   * answer renderings that are under way when its input ends.
   * @returns {Promise<void>}
   */
  async close() {
    if (!this.#failure) {
      this.#failure = new ZoTtsError('zo-tts was closed before it replied', 'ZO_TTS_CLOSED');
      this.#rejectPending(this.#failure);
    }
    this.#child.stdin.end();
    await this.#exited;
  }

  #request(fields, kind) {
    if (this.#failure) return Promise.reject(this.#failure);
    const id = this.#nextId++;
    return new Promise((resolve, reject) => {
      this.#pending.set(id, { resolve, reject, kind });
      // {"id":7,"text":"Hi.","voice":"flite:cmu_us_slt"} or {"id":7,"cmd":"voices"}
      this.#child.stdin.write(`${JSON.stringify({ id, ...fields })}\n`);
    });
  }

  #receive(chunk) {
    // A reply can be megabytes long and arrive in many chunks: look for the
    // line feed in each new chunk only, and join the chunks once.
    let start = 0;
    for (let at = chunk.indexOf(LINE_FEED); at !== -1; at = chunk.indexOf(LINE_FEED, start)) {
      this.#chunks.push(chunk.subarray(start, at));
      const line = Buffer.concat(this.#chunks).toString('utf8');
      this.#chunks = [];
      start = at + 1;
      this.#line(line);
      if (this.#failure && this.#failure.code === 'ZO_TTS_PROTOCOL') return;
    }
    if (start < chunk.length) this.#chunks.push(chunk.subarray(start));
  }

  #line(line) {
    let reply;
    if (line.startsWith(MARKER)) {
      try {
        reply = JSON.parse(line.slice(MARKER.length));
      } catch {
        reply = undefined;
      }
    }
    if (reply === null || typeof reply !== 'object') {
      const shown = line.length > 200 ? `${line.slice(0, 200)}...` : line;
      this.#fail(new ZoTtsError(`zo-tts printed a line that is not a reply: ${JSON.stringify(shown)}`, 'ZO_TTS_PROTOCOL'));
      this.#child.kill('SIGKILL');
      return;
    }
    if (reply.ready === true && this.#onReady) {
      this.#onReady(null);
      return;
    }
    const call = this.#pending.get(reply.id);
    if (!call) return;
    this.#pending.delete(reply.id);
    if (reply.ok !== true) {
      const message = typeof reply.error === 'string' ? reply.error : 'the service refused the request';
      call.reject(new ZoTtsError(message, 'ZO_TTS_REPLY', { id: reply.id }));
    } else if (call.kind === 'voices') {
      call.resolve(reply.voices);
    } else {
      const speech = { wav: Buffer.from(reply.wav, 'base64'), voice: reply.voice, ms: reply.ms };
      // {"id":7,"ok":true,"words":[[0,5,120],...],"sentences":[[0,12,120],...],"wav":"...",...}
      if (reply.words !== undefined) speech.words = reply.words;
      if (reply.sentences !== undefined) speech.sentences = reply.sentences;
      call.resolve(speech);
    }
  }

  #fail(error) {
    if (!this.#failure) this.#failure = error;
    if (this.#onReady) this.#onReady(this.#failure);
    this.#rejectPending(this.#failure);
  }

  #rejectPending(error) {
    const calls = [...this.#pending.values()];
    this.#pending.clear();
    for (const call of calls) call.reject(error);
  }
}

export default ZoTts;

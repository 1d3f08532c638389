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

// The AbortError a call rejects with when its signal aborts, as Node's own
// APIs give it: a DOMException named "AbortError", the signal's reason as
// its cause.
function abortError(signal) {
  const error = new DOMException('The operation was aborted', 'AbortError');
  Object.defineProperty(error, 'cause', { value: signal.reason, configurable: true, writable: true });
  return error;
}

const describeValue = (value) => (typeof value === 'string' ? JSON.stringify(value) : typeof value === 'bigint' ? `${value}n` : String(value));

function checkedOptions(options, call) {
  if (options === undefined) return {};
  if (options === null || typeof options !== 'object') {
    throw new TypeError(`${call}() takes an options object, not ${describeValue(options)}`);
  }
  return options;
}

function checkSignal(signal) {
  if (signal === undefined) return;
  if (signal === null || typeof signal !== 'object' || typeof signal.aborted !== 'boolean' ||
      typeof signal.addEventListener !== 'function') {
    throw new TypeError(`signal must be an AbortSignal, not ${describeValue(signal)}`);
  }
}

function checkStream(stream) {
  if (stream === undefined || typeof stream === 'boolean') return stream === true;
  throw new TypeError(`stream must be a boolean, not ${describeValue(stream)}`);
}

function checkString(name, value) {
  if (typeof value !== 'string') throw new TypeError(`${name} must be a string, not ${describeValue(value)}`);
}

function checkBoolean(name, value) {
  if (typeof value !== 'boolean') throw new TypeError(`${name} must be a boolean, not ${describeValue(value)}`);
}

function checkNumber(name, value) {
  if (typeof value !== 'number') throw new TypeError(`${name} must be a number, not ${describeValue(value)}`);
  if (!Number.isFinite(value)) throw new RangeError(`${name} must be a finite number, not ${value}`);
}

// The members of a speak request, in the order they have always been sent,
// volume and ssml after them when asked for. The text goes as given: the
// service judges it ("invalid text", "invalid ssml"), as it counts its
// characters and reads the markup. Numbers are checked for type only: the
// service clamps rate, pitch and volume into their ranges, and the client
// passes any finite value on, as it always has for rate and pitch.
function speakFields({ text, voice, lang, rate, pitch, sampleRate, volume, boundaries, ssml }) {
  const request = { text };
  if (voice !== undefined) checkString('voice', voice);
  if (lang !== undefined) checkString('lang', lang);
  if (rate !== undefined) checkNumber('rate', rate);
  if (pitch !== undefined) checkNumber('pitch', pitch);
  if (volume !== undefined) checkNumber('volume', volume);
  if (ssml !== undefined) checkBoolean('ssml', ssml);
  if (sampleRate !== undefined) {
    checkNumber('sampleRate', sampleRate);
    if (!Number.isInteger(sampleRate) || sampleRate < 8000 || sampleRate > 48000) {
      throw new RangeError(`sampleRate must be a whole number from 8000 to 48000, not ${sampleRate}`);
    }
  }
  if (voice !== undefined) request.voice = voice;
  if (lang !== undefined) request.lang = lang;
  if (rate !== undefined) request.rate = rate;
  if (pitch !== undefined) request.pitch = pitch;
  if (sampleRate !== undefined) request.sampleRate = sampleRate;
  // Anything but true asks for nothing, as the service reads it.
  if (boundaries === true) request.boundaries = true;
  if (volume !== undefined) request.volume = volume;
  if (ssml === true) request.ssml = true;
  return request;
}

// The sample rate of a RIFF/WAVE file and its samples (a view into it), or
// null when it is not one.
function readWav(wav) {
  if (wav.length < 12 || wav.toString('latin1', 0, 4) !== 'RIFF' || wav.toString('latin1', 8, 12) !== 'WAVE') return null;
  let sampleRate = null;
  for (let at = 12; at + 8 <= wav.length;) {
    const id = wav.toString('latin1', at, at + 4);
    const size = wav.readUInt32LE(at + 4);
    if (id === 'fmt ' && size >= 16 && at + 16 <= wav.length) sampleRate = wav.readUInt32LE(at + 12);
    if (id === 'data') {
      if (sampleRate === null || at + 8 + size > wav.length) return null;
      return { sampleRate, pcm: wav.subarray(at + 8, at + 8 + size) };
    }
    at += 8 + size + (size % 2);
  }
  return null;
}

// One of a stream's parts, from its reply {"id":7,"ok":true,"part":0,"wav":"...",...}.
function speechPart(reply) {
  const wav = Buffer.from(typeof reply.wav === 'string' ? reply.wav : '', 'base64');
  const read = readWav(wav);
  if (!read) throw new ZoTtsError(`zo-tts sent part ${reply.part} of request ${reply.id} without a WAV`, 'ZO_TTS_PROTOCOL');
  const part = { index: reply.part, wav, sampleRate: read.sampleRate, pcm: read.pcm };
  if (reply.words !== undefined) part.words = reply.words;
  if (reply.sentences !== undefined) part.sentences = reply.sentences;
  if (reply.marks !== undefined) part.marks = reply.marks;
  return part;
}

// What the client calls on a stream; hosts see only its iteration.
const BIND = Symbol('bind');
const PUSH = Symbol('push');
const FINISH = Symbol('finish');
const FAIL = Symbol('fail');

/**
 * The parts of a streamed speak request, in order: an async iterable (one
 * pass) of { index, wav, sampleRate, pcm, words?, sentences?, marks? }, where `wav`
 * is a Buffer holding a complete WAV of the part alone (16-bit mono PCM, the
 * same rate for every part), `sampleRate` its rate, `pcm` a view of its
 * samples (so the parts' `pcm`, joined, are the samples of the same request
 * without `stream`), and with `boundaries: true` the words and sentences that
 * begin in the part, their ms counted from the first sample of the whole
 * stream; with `ssml: true`, the marks that fall in the part, counted the
 * same way. Parts that come before the host asks for them are held. The
 * iteration ends after the last part, when `voice` and `ms` are set; it
 * rejects with a ZoTtsError when the service fails the request (after the
 * parts that came before the failure: the audio is then incomplete), and
 * with an AbortError when the signal aborts (the parts not yet taken are
 * dropped). Leaving the iteration early (break, return) stops the rendering.
 */
export class SpeechStream {
  /** The voice that spoke ("" for the default voice), once the iteration has ended; else null. */
  voice = null;
  /** The milliseconds the service took, once the iteration has ended; else null. */
  ms = null;
  #parts = [];
  #waiters = [];
  #error = null;
  #ended = false;
  #stop = () => {};

  /** Made by ZoTts.speak({ ..., stream: true }). */
  constructor() {}

  [Symbol.asyncIterator]() {
    return this;
  }

  /** The next part, or done once the last has been taken. */
  next() {
    if (this.#parts.length > 0) return Promise.resolve({ value: this.#parts.shift(), done: false });
    if (this.#error) {
      const error = this.#error;
      this.#error = null;
      return Promise.reject(error);
    }
    if (this.#ended) return Promise.resolve({ value: undefined, done: true });
    return new Promise((resolve, reject) => this.#waiters.push({ resolve, reject }));
  }

  /** Ends the iteration; a rendering still under way is stopped. */
  return() {
    if (!this.#ended) {
      this.#ended = true;
      this.#stop();
    }
    this.#parts = [];
    this.#error = null;
    this.#wake();
    return Promise.resolve({ value: undefined, done: true });
  }

  [BIND](stop) {
    this.#stop = stop;
  }

  [PUSH](reply) {
    if (this.#ended) return;
    let part;
    try {
      part = speechPart(reply);
    } catch (error) {
      this.#stop();
      this[FAIL](error);
      return;
    }
    const waiter = this.#waiters.shift();
    if (waiter) waiter.resolve({ value: part, done: false });
    else this.#parts.push(part);
  }

  [FINISH](reply) {
    if (this.#ended) return;
    this.#ended = true;
    this.voice = reply.voice;
    this.ms = reply.ms;
    this.#wake();
  }

  [FAIL](error) {
    if (this.#ended) return;
    this.#ended = true;
    // An abort drops what the host has not taken; a failure of the
    // rendering keeps it, ahead of the error.
    if (error?.name === 'AbortError') this.#parts = [];
    this.#error = error;
    this.#wake();
  }

  // Settles the calls of next() that wait: once the stream has ended, no
  // part is held (parts are handed straight to a waiting call).
  #wake() {
    for (const waiter of this.#waiters.splice(0)) {
      if (this.#error) {
        waiter.reject(this.#error);
        this.#error = null;
      } else {
        waiter.resolve({ value: undefined, done: true });
      }
    }
  }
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
   * @param {{signal?: AbortSignal}} [options] aborting rejects the call with
   *   an AbortError (the service's answer, when it comes, is dropped)
   * @returns {Promise<Array<{id: string, name: string, lang: string, quality: number, gender: number}>>}
   */
  voices(options) {
    let signal;
    try {
      ({ signal } = checkedOptions(options, 'voices'));
      checkSignal(signal);
    } catch (error) {
      return Promise.reject(error);
    }
    return this.#request({ cmd: 'voices' }, 'voices', signal);
  }

  /**
   * Renders `text` and resolves to the WAV file and the voice that spoke.
   * With `boundaries: true` it also resolves to `words` and `sentences`, as
   * the service gives them: [start, length, ms] triples, where start and
   * length count UTF-16 code units of `text` (text.substr(start, length) is
   * the word) and ms is where its sound begins in the WAV.
   * With `ssml: true` the text is an SSML document (see the service's manual);
   * when it has `<mark>` elements the result also holds `marks`, as the
   * service gives them: [name, ms] pairs, ms where the sound of the word
   * after the mark begins. `volume` (0.0 to 1.0, clamped by the service)
   * scales the samples.
   * Rejects with a ZoTtsError carrying the service's message ("invalid text",
   * "invalid ssml", "synthesis failed") when it answers "ok": false; with a TypeError (or a
   * RangeError) for an option of the wrong type (or value), before anything
   * is sent; with an AbortError (a DOMException) when `signal` aborts, which
   * also tells the service to stop the rendering.
   *
   * With `stream: true` it returns at once a SpeechStream instead, an async
   * iterable of the parts in order, each as soon as the service sends it:
   * { index, wav, sampleRate, pcm, words?, sentences?, marks? } (see SpeechStream).
   * The iteration ends after the last part; the same errors reject it.
   * @param {{text: string, voice?: string, lang?: string, rate?: number, pitch?: number,
   *   sampleRate?: number, volume?: number, boundaries?: boolean, ssml?: boolean, stream?: boolean,
   *   signal?: AbortSignal}} request
   * @returns {Promise<{wav: Buffer, voice: string, ms: number, words?: number[][], sentences?: number[][],
   *   marks?: Array<[string, number]>}> | SpeechStream}
   */
  speak(options) {
    let fields;
    let signal;
    let stream = false;
    try {
      const given = checkedOptions(options, 'speak');
      ({ signal } = given);
      stream = checkStream(given.stream);
      fields = speakFields(given);
      checkSignal(signal);
    } catch (error) {
      if (!stream) return Promise.reject(error);
      const speech = new SpeechStream();
      speech[FAIL](error);
      return speech;
    }
    if (!stream) return this.#request(fields, 'speak', signal);
    fields.stream = true;
    const speech = new SpeechStream();
    this.#request(fields, 'stream', signal, speech).catch((error) => speech[FAIL](error));
    return speech;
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

  // Sends one request and settles the promise it returns with the reply. A
  // stream's parts go to `speech` as they come; the promise then resolves
  // with the last reply. Aborting `signal` drops the entry at once, so no
  // call stays pending whatever the service does next.
  #request(fields, kind, signal, speech = null) {
    if (signal?.aborted) return Promise.reject(abortError(signal));
    if (this.#failure) return Promise.reject(this.#failure);
    const id = this.#nextId++;
    let line;
    try {
      // {"id":7,"text":"Hi.","voice":"flite:cmu_us_slt"} or {"id":7,"cmd":"voices"}
      line = `${JSON.stringify({ id, ...fields })}\n`;
    } catch (error) {
      // A value JSON cannot hold (a BigInt, a cycle): nothing is sent.
      return Promise.reject(error);
    }
    return new Promise((resolve, reject) => {
      let onAbort = null;
      const settle = (finish) => (value) => {
        if (onAbort) signal.removeEventListener('abort', onAbort);
        finish(value);
      };
      const call = { resolve: settle(resolve), reject: settle(reject), kind, speech };
      if (signal) {
        onAbort = () => {
          if (this.#pending.get(id) !== call) return;
          this.#pending.delete(id);
          // Only a speak request renders: a voices request is answered at once.
          if (kind !== 'voices') this.#cancel(id);
          call.reject(abortError(signal));
        };
        signal.addEventListener('abort', onAbort, { once: true });
      }
      if (speech) speech[BIND](() => this.#stopStream(id));
      this.#pending.set(id, call);
      this.#child.stdin.write(line);
    });
  }

  // A stream whose host stopped iterating before its end: the service stops
  // rendering it, and its later replies find no call.
  #stopStream(id) {
    const call = this.#pending.get(id);
    if (!call) return;
    this.#pending.delete(id);
    this.#cancel(id);
    call.resolve(null);
  }

  #cancel(id) {
    if (!this.#failure) this.#child.stdin.write(`${JSON.stringify({ cmd: 'cancel', id })}\n`);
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
    // {"id":7,"ok":true,"part":0,"wav":"..."}: one of a stream's parts, more to come.
    if (call.kind === 'stream' && reply.ok === true && reply.done !== true) {
      call.speech[PUSH](reply);
      return;
    }
    this.#pending.delete(reply.id);
    if (reply.ok !== true) {
      const message = typeof reply.error === 'string' ? reply.error : 'the service refused the request';
      call.reject(new ZoTtsError(message, 'ZO_TTS_REPLY', { id: reply.id }));
    } else if (call.kind === 'voices') {
      call.resolve(reply.voices);
    } else if (call.kind === 'stream') {
      // {"id":7,"ok":true,"done":true,"parts":3,"voice":"","ms":120}
      call.speech[FINISH](reply);
      call.resolve(reply);
    } else {
      const speech = { wav: Buffer.from(reply.wav, 'base64'), voice: reply.voice, ms: reply.ms };
      // {"id":7,"ok":true,"words":[[0,5,120],...],"sentences":[[0,12,120],...],"wav":"...",...}
      if (reply.words !== undefined) speech.words = reply.words;
      if (reply.sentences !== undefined) speech.sentences = reply.sentences;
      // {"id":7,"ok":true,"marks":[["intro",0],["end",840]],"wav":"...",...} with ssml
      if (reply.marks !== undefined) speech.marks = reply.marks;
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

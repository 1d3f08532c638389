/// <reference types="node" />

/** One installed voice, as the service lists it. */
export interface Voice {
  /** `<engine>:<the engine's voice key>`, e.g. "flite:cmu_us_slt". */
  id: string;
  name: string;
  /** BCP 47, e.g. "en-US". */
  lang: string;
  /** 1 basic, 2 enhanced, 3 premium. */
  quality: number;
  /** 0 unspecified, 1 male, 2 female. */
  gender: number;
}

export interface SpeakRequest {
  /** 1 to 2000 user-perceived characters after trimming. */
  text: string;
  /** A voice id from voices(). */
  voice?: string;
  /** A BCP 47 tag; the best voice for it speaks. */
  lang?: string;
  /** 0.0 (half speed) to 1.0 (double); default 0.5. */
  rate?: number;
  /** 0.5 to 2.0, multiplies the voice's pitch; default 1.0. */
  pitch?: number;
  /** 8000 to 48000: the WAV at that many Hz whatever the voice (a RangeError otherwise). */
  sampleRate?: number;
  /** 0.0 (silence) to 1.0 (as the voice speaks), multiplies the samples; default 1.0; clamped by the service. */
  volume?: number;
  /** true: the reply also says where each word and sentence is spoken. */
  boundaries?: boolean;
  /** true: `text` is an SSML document (a malformed one rejects with "invalid ssml"). */
  ssml?: boolean;
  /** true: speak() returns a SpeechStream of the parts as they render. */
  stream?: boolean;
  /** Aborting it stops the request; the call rejects with an AbortError. */
  signal?: AbortSignal;
}

export interface CallOptions {
  /** Aborting it rejects the call with an AbortError. */
  signal?: AbortSignal;
}

/**
 * Where a word or sentence is spoken: `length` UTF-16 code units of the
 * request's `text` from `start` (`text.substr(start, length)`), its sound
 * beginning `ms` milliseconds after the WAV's first sample.
 */
export type Boundary = [start: number, length: number, ms: number];

/**
 * An SSML `<mark name="...">`: its name and the millisecond, from the first
 * sample of the whole audio, where the sound of the word after it begins.
 */
export type Mark = [name: string, ms: number];

export interface Speech {
  /** A RIFF/WAVE file: 16-bit mono PCM at the voice's rate. */
  wav: Buffer;
  /** The voice that spoke; "" for the default voice. */
  voice: string;
  /** Milliseconds the service took. */
  ms: number;
  /** With `boundaries: true`: one per spoken word, in text order. */
  words?: Boundary[];
  /** With `boundaries: true`: one per sentence, its ms that of its first word. */
  sentences?: Boundary[];
  /** With `ssml: true` and a document that has marks: one per mark, in document order. */
  marks?: Mark[];
}

/** One part of a streamed request's audio, in order. */
export interface SpeechPart {
  /** 0 for the first part, then 1, 2, ... */
  index: number;
  /** A RIFF/WAVE file of this part alone: 16-bit mono PCM, the same rate for every part. */
  wav: Buffer;
  /** The WAV's sample rate in Hz. */
  sampleRate: number;
  /** The WAV's samples (16-bit little-endian), a view into `wav`; the parts' joined are the unstreamed WAV's. */
  pcm: Buffer;
  /** With `boundaries: true`: the words that begin in this part, ms from the stream's first sample. */
  words?: Boundary[];
  /** With `boundaries: true`: the sentences that begin in this part. */
  sentences?: Boundary[];
  /** With `ssml: true`: the marks that fall in this part, ms from the stream's first sample. */
  marks?: Mark[];
}

/**
 * The parts of a streamed request, each as soon as the service sends it. One
 * pass; leaving the iteration early stops the rendering. It rejects with a
 * ZoTtsError when the service fails the request (after the parts before the
 * failure), with an AbortError when the signal aborts.
 */
export class SpeechStream implements AsyncIterableIterator<SpeechPart> {
  private constructor();
  /** The voice that spoke ("" for the default voice), once the iteration has ended; else null. */
  readonly voice: string | null;
  /** Milliseconds the service took, once the iteration has ended; else null. */
  readonly ms: number | null;
  [Symbol.asyncIterator](): SpeechStream;
  next(): Promise<IteratorResult<SpeechPart, undefined>>;
  return(): Promise<IteratorResult<SpeechPart, undefined>>;
}

/** The reply to a request with `boundaries: true`. */
export interface SpeechWithBoundaries extends Speech {
  words: Boundary[];
  sentences: Boundary[];
}

export type ZoTtsErrorCode =
  | 'ZO_TTS_REPLY'
  | 'ZO_TTS_START'
  | 'ZO_TTS_EXITED'
  | 'ZO_TTS_PROTOCOL'
  | 'ZO_TTS_CLOSED';

export class ZoTtsError extends Error {
  name: 'ZoTtsError';
  /** What failed: the service's reply, or the process that runs it. */
  code: ZoTtsErrorCode;
  /** ZO_TTS_REPLY: the request's id. */
  id?: number;
  /** ZO_TTS_EXITED: the service's exit status, or null when a signal ended it. */
  exitCode?: number | null;
  /** ZO_TTS_EXITED: the signal that ended the service, or null. */
  signal?: NodeJS.Signals | null;
}

export interface StartOptions {
  /** Arguments for the binary (zo-tts itself takes none). */
  args?: string[];
  env?: NodeJS.ProcessEnv;
}

/**
 * The binary start() runs when given none: $ZO_TTS_BINARY, else the
 * checkout's build/zo-tts when this package sits in a built zo-tts checkout,
 * else "zo-tts", looked up on PATH (the installed service).
 */
export function defaultBinary(): string;

export class ZoTts {
  private constructor();
  /** Starts the service (`binary`, or defaultBinary()); resolves once it is ready. */
  static start(binary?: string, options?: StartOptions): Promise<ZoTts>;
  /** The service's process id. */
  readonly pid: number;
  voices(options?: CallOptions): Promise<Voice[]>;
  /**
   * Rejects with a ZoTtsError whose message is the service's ("invalid text",
   * "synthesis failed"), a TypeError or RangeError for an option of the wrong
   * type or value (nothing is sent), or an AbortError (a DOMException) when
   * `signal` aborts (the service is told to stop).
   */
  speak(request: SpeakRequest & { stream: true }): SpeechStream;
  speak(request: SpeakRequest & { boundaries: true }): Promise<SpeechWithBoundaries>;
  speak(request: SpeakRequest): Promise<Speech>;
  /** Closes the service's standard input and resolves once it has exited. */
  close(): Promise<void>;
}

export default ZoTts;

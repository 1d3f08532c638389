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
  /** true: the reply also says where each word and sentence is spoken. */
  boundaries?: boolean;
}

/**
 * Where a word or sentence is spoken: `length` UTF-16 code units of the
 * request's `text` from `start` (`text.substr(start, length)`), its sound
 * beginning `ms` milliseconds after the WAV's first sample.
 */
export type Boundary = [start: number, length: number, ms: number];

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
  voices(): Promise<Voice[]>;
  /** Rejects with a ZoTtsError whose message is the service's ("invalid text", "synthesis failed"). */
  speak(request: SpeakRequest & { boundaries: true }): Promise<SpeechWithBoundaries>;
  speak(request: SpeakRequest): Promise<Speech>;
  /** Closes the service's standard input and resolves once it has exited. */
  close(): Promise<void>;
}

export default ZoTts;

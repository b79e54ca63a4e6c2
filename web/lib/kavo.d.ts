// TypeScript declarations of kavo.mjs, KAVO's decoder in WebAssembly.

/** The stream header's fields. */
export interface KavoHeader {
  width: number;
  height: number;
  layers: number;
  channels: number;
  bitDepth: number;
  /** 1..1024; 1024 with chromaScale 1 is lossless. */
  quality: number;
  chromaScale: number;
  /** log2 of the finest block side. */
  blockSize: number;
  /** 0 linear, 1 cubic. */
  filter: number;
  quantization: number;
  /** 0 static, 1 adaptive, 2 context coder. */
  encoder: number;
  /** 7 red-green-blue, 10 blue-green-red, 2..6 mosaic layouts, others plain planes. */
  colorLayout: number;
  version: number;
  isSigned: number;
}

/** What the bytes given hold, shared by every result. */
export interface KavoStreamState {
  /** Null while the bytes do not hold the header. */
  header: KavoHeader | null;
  /** True when the bytes hold the whole stream. */
  complete: boolean;
  /** 0 when complete, else the leading bytes needed to decode further. */
  wantedSize: number;
  /** Bytes of the stream the data hold: the whole stream's size when complete. */
  streamBytes: number;
  /** The stream's levels: it offers the scales 1/2^0 to 1/2^(levels - 1). */
  levels: number;
}

export interface KavoProbe extends KavoStreamState {
  width: number;
  height: number;
  channels: number;
  layers: number;
  /** False for samples this library cannot decode (signed, or deeper than 8 bits). */
  decodable: boolean;
}

export interface KavoImage extends KavoStreamState {
  /** The decoded image's size: at the scale, or the region's. */
  width: number;
  height: number;
  channels: number;
  layers: number;
  /**
   * width × height RGBA pixels of the first layer, ready for ImageData: 1 channel
   * grey, 2 grey and alpha, 3 colour, 4 colour and alpha (red-green-blue whatever the
   * stream's order), more the first channel as grey. Null while the bytes hold no
   * image (or with rgba false).
   */
  data: Uint8ClampedArray | null;
  /**
   * With samples true: every layer's samples as the library writes them,
   * ((layer × height + y) × width + x) × channels + channel.
   */
  samples?: Uint8Array | null;
}

export interface KavoStreamImage extends KavoImage {
  /** Bytes given to the decoder so far. */
  bytes: number;
}

export interface DecodeOptions {
  /** Decode at 1/2^scaleShift: ceil(width / 2^k) × ceil(height / 2^k), from the coarse levels alone. */
  scaleShift?: number;
  /** A rectangle of full-size positions: exactly the crop of the whole decode (at the scale). */
  region?: { x: number; y: number; width: number; height: number };
  /** Refuse streams of more samples (layers × channels × width × height); default 268435456. */
  maxSamples?: number;
  /** Return the RGBA pixels (default true). */
  rgba?: boolean;
  /** Also return the samples (default false). */
  samples?: boolean;
}

export interface StreamOptions {
  maxSamples?: number;
  rgba?: boolean;
  samples?: boolean;
}

export interface DecodeStreamOptions {
  /** Called with the image of the bytes so far after each update that has one. */
  onImage?: (image: KavoStreamImage) => void;
  /** Stops the decoding (and the reading of the source); the promise rejects with its reason. */
  signal?: AbortSignal;
  /** False keeps the decoding on the calling thread (default: a Web Worker in browsers). */
  worker?: boolean;
  /** The worker script (default: kavo-worker.mjs beside kavo.mjs). */
  workerUrl?: string | URL;
  maxSamples?: number;
}

/** A negative result of the library, or a misuse of the module. */
export class KavoError extends Error {
  name: 'KavoError';
  /** The result's name, as in kavo_c.h: "KAVO_ERROR_MALFORMED", ... */
  status: string;
  /** The result: -2 malformed, -3 type mismatch, -4 out of memory, -5 invalid argument, -7 limit. */
  code: number;
}

export const STATUS_NAMES: Readonly<Record<number, string>>;
export const DEFAULT_MAX_SAMPLES: number;
/** The library's version, "MAJOR.MINOR.PATCH". */
export const version: string;
/** The worker script decodeStream starts in browsers. */
export const workerUrl: string;

/** Reads the header and walks the level tables of a stream or of its prefix, without decoding. */
export function probe(bytes: Uint8Array | ArrayBuffer | ArrayBufferView): KavoProbe;

/** Decodes a stream or a prefix of one (the preview it holds), whole, scaled or a region. */
export function decode(bytes: Uint8Array | ArrayBuffer | ArrayBufferView, options?: DecodeOptions): KavoImage;

/** A stream taken as it arrives, on the calling thread; free it with dispose(). */
export class StreamDecoder {
  constructor(options?: StreamOptions);
  /** Bytes given so far. */
  readonly bytes: number;
  /** Appends the bytes and returns the image of all the bytes so far. Throws KavoError. */
  push(chunk: Uint8Array | ArrayBuffer | ArrayBufferView): KavoStreamImage;
  /** Frees the decoder and its image. */
  dispose(): void;
}

/**
 * Decodes a stream as its bytes arrive (decodeStream(fetch(url)) starts the worker while the
 * request runs), in a Web Worker in browsers; resolves with the last image (complete false
 * when the stream ended early). An HTTP error status rejects.
 */
export function decodeStream(
  source: Response | Promise<Response> | ReadableStream<Uint8Array> | AsyncIterable<Uint8Array>,
  options?: DecodeStreamOptions,
): Promise<KavoStreamImage | null>;

/** Bytes of WebAssembly memory the module holds. */
export function memoryBytes(): number;
/** Bytes of the module's heap in use: unchanged by calls that leave nothing behind. */
export function heapBytesInUse(): number;
/** Stream decoders not yet disposed. */
export function liveStreamDecoders(): number;

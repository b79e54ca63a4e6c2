// KAVO's JavaScript interface, appended by web/build to the WebAssembly
// factory above it (createKavoCore) to make kavo.mjs. See kavo.d.ts and
// docs/web.md.

// The WebAssembly bytes: fetched beside this file in browsers and workers,
// read from disk in Node (whose ES modules the factory cannot locate).
async function kavoWasmBinary() {
  const url = new URL('kavo.wasm', import.meta.url);
  if (typeof process === 'object' && process.versions && process.versions.node &&
      url.protocol === 'file:') {
    const fs = await import('node:fs/promises');
    return new Uint8Array(await fs.readFile(url));
  }
  const response = await fetch(url, { credentials: 'same-origin' });
  if (!response.ok) throw new Error(`kavo: cannot load ${url}: HTTP ${response.status}`);
  return new Uint8Array(await response.arrayBuffer());
}

const core = await createKavoCore({ wasmBinary: await kavoWasmBinary() });

// kavo_web.cpp's result fields, in its order.
const F = Object.freeze({
  result: 0, width: 1, height: 2, layers: 3, channels: 4, bitDepth: 5, quality: 6,
  chromaScale: 7, blockSize: 8, filter: 9, quantization: 10, encoder: 11, colorLayout: 12,
  version: 13, isSigned: 14, complete: 15, wantedSize: 16, streamBytes: 17, levels: 18,
  imageWidth: 19, imageHeight: 20, samples: 21, samplesBytes: 22, rgba: 23, rgbaBytes: 24,
});
const FIELD_COUNT = 25;
if (core._kavo_web_field_count() !== FIELD_COUNT) throw new Error('kavo: kavo.wasm does not match kavo.mjs');
const HEADER_FIELDS = ['width', 'height', 'layers', 'channels', 'bitDepth', 'quality', 'chromaScale',
  'blockSize', 'filter', 'quantization', 'encoder', 'colorLayout', 'version', 'isSigned'];

/** The names of the library's negative results, as in kavo_c.h. */
export const STATUS_NAMES = Object.freeze({
  [-1]: 'KAVO_ERROR_OVERFLOW',
  [-2]: 'KAVO_ERROR_MALFORMED',
  [-3]: 'KAVO_ERROR_TYPE_MISMATCH',
  [-4]: 'KAVO_ERROR_OUT_OF_MEMORY',
  [-5]: 'KAVO_ERROR_INVALID_ARGUMENT',
  [-6]: 'KAVO_ERROR_BUFFER_TOO_SMALL',
  [-7]: 'KAVO_ERROR_LIMIT',
});

/** The default sample limit (layers × channels × width × height), as the kavo command's. */
export const DEFAULT_MAX_SAMPLES = 268435456;

function cString(pointer) {
  const heap = core.HEAPU8;
  let end = pointer >>> 0;
  while (heap[end] !== 0) ++end;
  return new TextDecoder().decode(heap.subarray(pointer >>> 0, end));
}

/** A negative result of the library, or a misuse of this module. */
export class KavoError extends Error {
  constructor(code, message) {
    const status = STATUS_NAMES[code] || 'KAVO_ERROR_UNKNOWN';
    super(`${status}: ${message || cString(core._kavo_web_status_string(code))}`);
    this.name = 'KavoError';
    this.status = status;
    this.code = code;
  }
}

/** Bytes of WebAssembly memory the module has: it grows to a decode's peak and stays there. */
export function memoryBytes() {
  return core.HEAPU8.length;
}

/** Bytes of the module's heap in use: unchanged by calls that leave nothing behind. */
export function heapBytesInUse() {
  return core._kavo_web_heap_in_use();
}

/** The library's version, "MAJOR.MINOR.PATCH". */
export const version = cString(core._kavo_version_string());

const out = core._malloc(FIELD_COUNT * 8) >>> 0;
function outFields() {
  return core.HEAPF64.subarray(out / 8, out / 8 + FIELD_COUNT);
}

function asBytes(bytes, what) {
  if (bytes instanceof Uint8Array) return bytes;
  if (bytes instanceof ArrayBuffer) return new Uint8Array(bytes);
  if (ArrayBuffer.isView(bytes)) return new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  throw new KavoError(-5, `${what} must be a Uint8Array, an ArrayBuffer or a typed array`);
}

// Runs body(pointer, size) with the bytes copied into the module's memory.
function withBytes(bytes, body) {
  const pointer = core._malloc(Math.max(bytes.length, 1)) >>> 0;
  if (pointer === 0) throw new KavoError(-4);
  try {
    core.HEAPU8.set(bytes, pointer);
    return body(pointer, bytes.length);
  } finally {
    core._free(pointer);
  }
}

function headerOf(f) {
  const header = {};
  for (const name of HEADER_FIELDS) header[name] = f[F[name]];
  return header;
}

// The part of a result every call shares; header null while the input
// does not hold the header.
function describe(f, headerRead) {
  const result = f[F.result];
  return {
    header: headerRead ? headerOf(f) : null,
    complete: result === 0,
    wantedSize: result > 0 ? result : 0,
    streamBytes: f[F.streamBytes],
    levels: f[F.levels],
  };
}

function copyOut(f, pointerField, bytesField, Type) {
  const pointer = f[pointerField], bytes = f[bytesField];
  if (!pointer) return null;
  return new Type(core.HEAPU8.slice(pointer, pointer + bytes).buffer);
}

function integerOption(value, name, min, fallback) {
  if (value === undefined) return fallback;
  if (!Number.isInteger(value) || value < min || value > 0x7fffffff)
    throw new KavoError(-5, `${name} must be a whole number from ${min}`);
  return value;
}

function maxSamplesOf(options) {
  const limit = options.maxSamples === undefined ? DEFAULT_MAX_SAMPLES : options.maxSamples;
  if (!Number.isSafeInteger(limit) || limit < 1) throw new KavoError(-5, 'maxSamples must be a whole number from 1');
  return limit;
}

/**
 * Reads the header and walks the level tables of a stream or of its
 * prefix, without decoding. Throws KavoError for a malformed stream.
 */
export function probe(bytes) {
  bytes = asBytes(bytes, 'bytes');
  return withBytes(bytes, (pointer, size) => {
    const result = core._kavo_web_probe(pointer, size, out);
    const f = outFields();
    // Samples this library cannot decode: the header is still known.
    if (result < 0 && result !== -3) throw new KavoError(result);
    const info = describe(f, f[F.channels] > 0);
    return {
      width: f[F.width], height: f[F.height], channels: f[F.channels], layers: f[F.layers],
      ...info, decodable: result !== -3,
    };
  });
}

/**
 * Decodes a stream, or a prefix of one: the whole image, or at 1/2^scaleShift,
 * or a region. Returns the image as RGBA pixels (data) and, when asked, the
 * samples as the library writes them; an incomplete stream gives the preview
 * its bytes hold (complete false, wantedSize the bytes to fetch to go further)
 * and data null when they hold no image yet. Throws KavoError.
 */
export function decode(bytes, options = {}) {
  bytes = asBytes(bytes, 'bytes');
  const scaleShift = integerOption(options.scaleShift, 'scaleShift', 0, 0);
  const region = options.region;
  let rx = 0, ry = 0, rw = 0, rh = 0;
  if (region) {
    rx = integerOption(region.x, 'region.x', 0, 0);
    ry = integerOption(region.y, 'region.y', 0, 0);
    rw = integerOption(region.width, 'region.width', 1);
    rh = integerOption(region.height, 'region.height', 1);
  }
  const maxSamples = maxSamplesOf(options);
  const rgba = options.rgba !== false;
  return withBytes(bytes, (pointer, size) => {
    const result = core._kavo_web_decode(pointer, size, scaleShift, rx, ry, rw, rh, maxSamples,
                                         rgba ? 1 : 0, out);
    if (result < 0) throw new KavoError(result);
    const f = outFields();
    const samplesAt = f[F.samples], rgbaAt = f[F.rgba];
    try {
      // The pointers are 0 while the bytes hold no image.
      const image = {
        width: f[F.imageWidth], height: f[F.imageHeight], channels: f[F.channels], layers: f[F.layers],
        ...describe(f, f[F.channels] > 0),
        data: copyOut(f, F.rgba, F.rgbaBytes, Uint8ClampedArray),
      };
      if (options.samples) image.samples = copyOut(f, F.samples, F.samplesBytes, Uint8Array);
      return image;
    } finally {
      core._kavo_free(samplesAt);
      core._kavo_free(rgbaAt);
    }
  });
}

const liveDecoders = new Set();

/**
 * A stream taken as it arrives, on the calling thread: push() gives it the
 * next bytes and returns the image of all the bytes so far. Free it with
 * dispose(); in browsers, decodeStream runs one in a worker.
 */
export class StreamDecoder {
  constructor(options = {}) {
    this._maxSamples = maxSamplesOf(options);
    this._rgba = options.rgba !== false;
    this._samples = !!options.samples;
    this._handle = core._kavo_web_stream_create(this._maxSamples) >>> 0;
    if (!this._handle) throw new KavoError(-4);
    this._bytes = 0;
    this._failed = null;
    liveDecoders.add(this);
  }

  /** Bytes given so far. */
  get bytes() {
    return this._bytes;
  }

  /**
   * Appends bytes and brings the image up to them. Returns the image of the
   * bytes so far (data and samples null while they hold none). Throws
   * KavoError for a stream that turns out malformed; the decoder then stays
   * failed.
   */
  push(chunk) {
    if (!this._handle) throw new KavoError(-5, 'the decoder was disposed');
    if (this._failed) throw this._failed;
    chunk = asBytes(chunk, 'chunk');
    return withBytes(chunk, (pointer, size) => {
      const result = core._kavo_web_stream_push(this._handle, pointer, size, this._rgba ? 1 : 0, out);
      const f = outFields();
      if (result < 0) {
        const error = new KavoError(result);
        // Only running out of memory may pass; everything else is final.
        if (result !== -4) this._failed = error;
        throw error;
      }
      this._bytes += size;
      const rgbaAt = f[F.rgba];
      try {
        const headerRead = f[F.channels] > 0;
        const image = {
          width: f[F.width], height: f[F.height], channels: f[F.channels], layers: f[F.layers],
          ...describe(f, headerRead), bytes: this._bytes,
          data: copyOut(f, F.rgba, F.rgbaBytes, Uint8ClampedArray),
        };
        if (this._samples) image.samples = copyOut(f, F.samples, F.samplesBytes, Uint8Array);
        return image;
      } finally {
        core._kavo_free(rgbaAt);
      }
    });
  }

  /** Frees the decoder and its image; further calls throw. */
  dispose() {
    if (!this._handle) return;
    core._kavo_stream_destroy(this._handle);
    this._handle = 0;
    liveDecoders.delete(this);
  }
}

/** Stream decoders not yet disposed. */
export function liveStreamDecoders() {
  return liveDecoders.size;
}

// The chunks of a ReadableStream, a Response (or a promise of one, such as
// fetch's) or an async iterable.
async function* chunksOf(source, signal) {
  source = await source;
  if (source && typeof source.getReader !== 'function' && source.body !== undefined) {
    if (source.ok === false) throw new Error(`kavo: HTTP ${source.status} for ${source.url}`);
    source = source.body;
  }
  if (source && typeof source.getReader === 'function') {
    const reader = source.getReader();
    const cancel = () => reader.cancel().catch(() => {});
    signal?.addEventListener('abort', cancel);
    try {
      for (;;) {
        const { done, value } = await reader.read();
        if (done) return;
        yield value;
      }
    } finally {
      signal?.removeEventListener('abort', cancel);
      cancel();
    }
  }
  if (source && typeof source[Symbol.asyncIterator] === 'function') {
    for await (const chunk of source) yield chunk;
    return;
  }
  throw new KavoError(-5, 'the source must be a ReadableStream, a Response or an async iterable');
}

function aborted(signal) {
  return signal.reason instanceof Error ? signal.reason : new DOMException('aborted', 'AbortError');
}

// On the calling thread (Node, or where workers are not wanted).
async function decodeStreamHere(source, options) {
  const decoder = new StreamDecoder(options);
  try {
    let last = null;
    for await (const chunk of chunksOf(source, options.signal)) {
      if (options.signal?.aborted) throw aborted(options.signal);
      last = decoder.push(chunk);
      if (last.data || last.samples) options.onImage?.(last);
    }
    if (options.signal?.aborted) throw aborted(options.signal);
    return last || decoder.push(new Uint8Array(0));
  } finally {
    decoder.dispose();
  }
}

/** Where decodeStream's worker script lies: kavo-worker.mjs beside this module. */
export const workerUrl = new URL('kavo-worker.mjs', import.meta.url).href;

// In a worker (kavo-worker.mjs): the chunks arrive as messages and each
// update covers every chunk that arrived before it, so a slow update never
// leaves the worker behind.
function decodeStreamInWorker(source, options) {
  return new Promise((resolve, reject) => {
    const worker = new Worker(options.workerUrl || workerUrl, { type: 'module' });
    let finished = false, last = null;
    const controller = new AbortController();
    const finish = (error, image) => {
      if (finished) return;
      finished = true;
      worker.terminate();
      controller.abort();
      if (error) reject(error);
      else resolve(image);
    };
    worker.onerror = (event) => {
      event.preventDefault?.();
      finish(new Error(`kavo: the decoding worker failed: ${event.message || 'cannot start'}`));
    };
    worker.onmessage = ({ data: message }) => {
      if (message.type === 'image') {
        last = message.image;
        if (last.data) {
          last.data = new Uint8ClampedArray(last.data);
          options.onImage?.(last);
        }
      } else if (message.type === 'error') {
        const error = new KavoError(message.code, message.message);
        finish(error);
      } else if (message.type === 'done') {
        finish(null, last);
      }
    };
    worker.postMessage({ type: 'start', maxSamples: maxSamplesOf(options) });
    const signal = options.signal;
    const onAbort = () => finish(aborted(signal));
    signal?.addEventListener('abort', onAbort, { once: true });
    (async () => {
      try {
        for await (const chunk of chunksOf(source, controller.signal)) {
          if (finished) return;
          const copy = chunk.byteOffset === 0 && chunk.byteLength === chunk.buffer.byteLength ? chunk
                                                                                              : chunk.slice();
          worker.postMessage({ type: 'chunk', bytes: copy }, [copy.buffer]);
        }
        if (!finished) worker.postMessage({ type: 'end' });
      } catch (error) {
        finish(error);
      } finally {
        signal?.removeEventListener('abort', onAbort);
      }
    })();
  });
}

/**
 * Decodes a stream as its bytes arrive (a fetch Response, a promise of one
 * such as fetch(url) itself, so that the worker starts while the request
 * runs, a response's body or any ReadableStream of Uint8Array, or an async
 * iterable), calling onImage with
 * the image of the bytes so far after each update that has one. In browsers
 * the decoding runs in a Web Worker (options.worker false keeps it on the
 * calling thread). Resolves with the last image (complete false when the
 * stream ended early); rejects with KavoError for a malformed stream, or
 * the signal's reason when aborted.
 */
export function decodeStream(source, options = {}) {
  const inWorker = options.worker !== false && typeof Worker === 'function' &&
                   typeof window === 'object';
  return inWorker ? decodeStreamInWorker(source, options) : decodeStreamHere(source, options);
}

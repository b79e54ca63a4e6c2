// The checks the browser tests run in a page (web/test/browser): each
// returns a summary for Python to judge, with the failures it found.
import * as kavo from '/dist/kavo.mjs';
import '/dist/kavo-img.mjs';
import { canvasExact, expectedRgba, firstDifference, parseVectors } from '/test/vectors.mjs';

async function bytesOf(url) {
  const response = await fetch(url);
  if (!response.ok) throw new Error(`${url}: HTTP ${response.status}`);
  return new Uint8Array(await response.arrayBuffer());
}

// What a canvas holds after the image's RGBA pixels are drawn into it.
function throughCanvas(image) {
  const canvas = document.createElement('canvas');
  canvas.width = image.width;
  canvas.height = image.height;
  const context = canvas.getContext('2d');
  context.putImageData(new ImageData(image.data, image.width, image.height), 0, 0);
  return context.getImageData(0, 0, image.width, image.height).data;
}

function canvasPixels(element) {
  const canvas = element.shadowRoot.querySelector('canvas');
  return canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
}

// Resolves with the element once it fires load or error.
function loaded(src, attributes = {}) {
  return new Promise((resolve) => {
    const element = document.createElement('kavo-img');
    for (const [name, value] of Object.entries(attributes)) element.setAttribute(name, value);
    // [bytes, milliseconds since the src was set, a preview] after each drawn update.
    const progress = [], started = performance.now();
    element.addEventListener('progress', (event) =>
      progress.push([event.detail.bytes, performance.now() - started, event.detail.preview]));
    element.addEventListener('load', () => resolve({ element, event: 'load', progress }));
    element.addEventListener('error', () => resolve({ element, event: 'error', progress }));
    element.src = src;
    document.body.append(element);
  });
}

// Every prefix check of every vector: the module's samples and RGBA, the
// RGBA read back from a canvas where one holds them exactly, and the
// whole stream through <kavo-img>.
export async function conformance() {
  const vectors = parseVectors(new TextDecoder().decode(await bytesOf('/vectors/vectors.tsv')));
  const failures = [];
  let checks = 0, canvasChecks = 0, elementChecks = 0;
  for (const vector of vectors) {
    const stream = await bytesOf(`/vectors/${vector.name}.kavo`);
    let whole = null;
    for (const cut of vector.cuts) {
      const what = `${vector.name} at ${cut.bytes} bytes`;
      const image = kavo.decode(stream.subarray(0, cut.bytes), { samples: true });
      const result = image.complete ? 0 : image.wantedSize;
      if (result !== cut.result) failures.push(`${what}: result ${result}, not ${cut.result}`);
      if (kavo.probe(stream.subarray(0, cut.bytes)).wantedSize !== cut.result) failures.push(`${what}: probe`);
      const expected = cut.samples === 'untouched' ? null
        : await bytesOf(`/vectors/${cut.samples === '=input' ? `${vector.name}.raw` : cut.samples}`);
      if (firstDifference(image.samples, expected) !== -1) failures.push(`${what}: samples differ`);
      ++checks;
      if (!expected) continue;
      const rgba = expectedRgba(expected, vector.width, vector.height, vector.channels, vector.colorLayout);
      if (firstDifference(image.data, rgba) !== -1) failures.push(`${what}: RGBA differs`);
      if (canvasExact(vector)) {
        if (firstDifference(throughCanvas(image), rgba) !== -1) failures.push(`${what}: canvas differs`);
        ++canvasChecks;
      }
      if (cut.bytes === stream.length) whole = rgba;
    }
    const { element, event } = await loaded(`/vectors/${vector.name}.kavo`);
    if (event !== 'load') failures.push(`${vector.name}: <kavo-img> fired ${event}: ${element.error}`);
    else if (element.naturalWidth !== vector.width || element.naturalHeight !== vector.height)
      failures.push(`${vector.name}: <kavo-img> natural size ${element.naturalWidth} x ${element.naturalHeight}`);
    else if (canvasExact(vector) && firstDifference(canvasPixels(element), whole) !== -1)
      failures.push(`${vector.name}: <kavo-img> canvas differs`);
    else ++elementChecks;
    element.remove();
  }
  return { vectors: vectors.length, checks, canvasChecks, elementChecks, failures };
}

// Scaled and region decodes against the native decoder's samples, which
// the test wrote to /ref/ with a list of the calls.
export async function references() {
  const list = await (await fetch('/ref/list.json')).json();
  const failures = [];
  for (const entry of list) {
    const stream = await bytesOf(entry.stream);
    const what = JSON.stringify(entry.options);
    try {
      const image = kavo.decode(stream.subarray(0, entry.bytes), { ...entry.options, samples: true });
      const result = image.complete ? 0 : image.wantedSize;
      const expected = entry.samples ? await bytesOf(entry.samples) : null;
      if (result !== entry.result) failures.push(`${what}: result ${result}, not ${entry.result}`);
      else if (image.width !== entry.width || image.height !== entry.height) failures.push(`${what}: size`);
      else if (firstDifference(image.samples, expected) !== -1) failures.push(`${what}: samples differ`);
    } catch (error) {
      if (error.code !== entry.result) failures.push(`${what}: ${error}`);
    }
  }
  return { checks: list.length, failures };
}

// <kavo-img> on a (throttled) response: when it first drew, after how
// many bytes, whether that was a preview, and its final canvas against the
// native decode's samples.
export async function streaming(src, expectedUrl, channels, colorLayout) {
  const started = performance.now();
  const { element, event, progress } = await loaded(src);
  const seconds = (performance.now() - started) / 1000;
  const { naturalWidth: width, naturalHeight: height } = element;
  const expected = expectedRgba(await bytesOf(expectedUrl), width, height, channels, colorLayout);
  return {
    event, error: element.error && String(element.error), seconds, updates: progress.length,
    previews: progress.filter((p) => p[2]).length, firstIsPreview: progress.length > 0 && progress[0][2],
    firstWholeBytes: (progress.find((p) => !p[2]) || [null])[0],
    firstWholeSeconds: ((progress.find((p) => !p[2]) || [0, null])[1] ?? null) / 1000,
    firstPaintBytes: element.firstPaintBytes, firstPaintSeconds: progress.length ? progress[0][1] / 1000 : null,
    bytesLoaded: element.bytesLoaded, difference: firstDifference(canvasPixels(element), expected),
  };
}

// Hostile and damaged bytes through the module and the element: each gives
// a KavoError or an image, and the page keeps answering.
export async function hostile() {
  const good = await bytesOf('/vectors/q700-cubic.kavo');
  const header = (edit) => {
    const bytes = good.slice();
    edit(new DataView(bytes.buffer));
    return bytes;
  };
  let seed = 12345;
  const random = () => (seed = (seed * 1103515245 + 12345) >>> 0) / 2 ** 32;
  const noise = (n) => Uint8Array.from({ length: n }, () => Math.floor(random() * 256));
  const cases = {
    empty: new Uint8Array(0),
    'wrong magic': header((d) => d.setUint8(0, 0)),
    noise: noise(5000),
    'noise after a header': (() => { const b = noise(5000); b.set(good.subarray(0, 32)); return b; })(),
    'header claims 2^31 samples': header((d) => { d.setUint32(8, 0x10000, true); d.setUint32(12, 0x10000, true); }),
    'header claims a big image': header((d) => { d.setUint32(8, 16000, true); d.setUint32(12, 16000, true); }),
    'metadata count past the end': header((d) => d.setUint32(28, 0xffffffff, true)),
    'signed samples': header((d) => d.setUint32(20, d.getUint32(20, true) | 1 << 23, true)),
  };
  for (let i = 0; i < 40; ++i) {
    const bytes = good.slice();
    for (let k = 0; k < 4; ++k) bytes[32 + Math.floor(random() * (bytes.length - 32))] = Math.floor(random() * 256);
    cases[`damaged ${i}`] = bytes;
  }
  const answers = {}, failures = [];
  for (const [name, bytes] of Object.entries(cases)) {
    try {
      const image = kavo.decode(bytes);
      answers[name] = image.complete ? 'image' : 'incomplete';
    } catch (error) {
      if (!(error instanceof kavo.KavoError)) failures.push(`${name}: ${error}`);
      answers[name] = error.status || String(error);
    }
    const url = URL.createObjectURL(new Blob([bytes]));
    const { element, event } = await loaded(url);
    URL.revokeObjectURL(url);
    // A malformed or early-ending stream is an error event, a whole one a load.
    const expected = answers[name] === 'image' ? 'load' : 'error';
    if (event !== expected) failures.push(`${name}: <kavo-img> fired ${event}, the module said ${answers[name]}`);
    element.remove();
  }
  const elementMissing = await loaded('/no/such/file.kavo');
  if (elementMissing.event !== 'error') failures.push('a missing file did not fire error');
  elementMissing.element.remove();
  // The page still runs its timers.
  await new Promise((resolve) => setTimeout(resolve, 10));
  return { answers, failures };
}

// Repeated decodes, stream decodes and element loads: the module's memory
// and its heap in use are where they were after the first round.
export async function repeated(rounds) {
  const stream = await bytesOf('/vectors/lossless-context.kavo');
  const round = async () => {
    kavo.decode(stream, { samples: true });
    kavo.decode(stream.subarray(0, 1600));
    kavo.decode(stream, { scaleShift: 2 });
    try { kavo.decode(stream, { maxSamples: 16 }); } catch {}
    await kavo.decodeStream(new Response(stream), { worker: false });
    const decoder = new kavo.StreamDecoder();
    for (let at = 0; at < stream.length; at += 256) decoder.push(stream.subarray(at, at + 256));
    decoder.dispose();
  };
  await round();
  const before = { memory: kavo.memoryBytes(), heap: kavo.heapBytesInUse() };
  for (let i = 0; i < rounds; ++i) await round();
  for (let i = 0; i < 5; ++i) (await loaded('/vectors/lossless-context.kavo')).element.remove();
  return { before, after: { memory: kavo.memoryBytes(), heap: kavo.heapBytesInUse() },
           live: kavo.liveStreamDecoders() };
}

// Decode times of a stream on this thread, the fastest of `runs`.
export async function benchmark(url, runs) {
  const stream = await bytesOf(url);
  kavo.decode(stream);
  let best = Infinity;
  for (let i = 0; i < runs; ++i) {
    const started = performance.now();
    kavo.decode(stream, { maxSamples: 2 ** 31 - 1 });
    best = Math.min(best, performance.now() - started);
  }
  return { milliseconds: best, bytes: stream.length };
}

// The conformance vectors' list (vectors.tsv) and what a decode of each
// prefix must give, shared by the Node tests and the browser pages.

const FIELDS = ['width', 'height', 'layers', 'channels', 'quality', 'chromaScale', 'blockSize',
  'filter', 'quantization', 'encoder', 'colorLayout'];

// One entry per vector: its header fields and its prefix checks
// ({ bytes, result, samples: '=input' | 'untouched' | NAME.raw }).
export function parseVectors(text) {
  const vectors = [];
  for (const line of text.split('\n')) {
    if (!line.trim() || line.startsWith('#')) continue;
    const columns = line.split('\t');
    const vector = { name: columns[0] };
    FIELDS.forEach((field, i) => (vector[field] = Number(columns[i + 1])));
    vector.cuts = columns[13].trim().split(/\s+/).map((cut) => {
      const [bytes, result, samples] = cut.split(':');
      return { bytes: Number(bytes), result: Number(result), samples };
    });
    vectors.push(vector);
  }
  return vectors;
}

// The RGBA pixels kavo.mjs promises for the first layer of `samples`.
export function expectedRgba(samples, width, height, channels, colorLayout) {
  const rgba = new Uint8ClampedArray(width * height * 4);
  const colour = channels === 3 || channels === 4;
  const [r, b] = colour && colorLayout === 10 ? [2, 0] : [0, 2];
  for (let i = 0; i < width * height; ++i) {
    const s = samples.subarray(i * channels, (i + 1) * channels);
    if (colour) rgba.set([s[r], s[1], s[b], channels === 4 ? s[3] : 255], i * 4);
    else rgba.set([s[0], s[0], s[0], channels === 2 ? s[1] : 255], i * 4);
  }
  return rgba;
}

// The first index where two arrays differ, -1 when they are equal.
export function firstDifference(a, b) {
  if (!a || !b) return a === b ? -1 : 0;
  const n = Math.min(a.length, b.length);
  for (let i = 0; i < n; ++i) if (a[i] !== b[i]) return i;
  return a.length === b.length ? -1 : n;
}

// Whether a canvas holds the vector's RGBA exactly: opaque pixels of one
// layer (a canvas keeps colour premultiplied by alpha).
export function canvasExact(vector) {
  return vector.layers === 1 && (vector.channels === 1 || vector.channels === 3 || vector.channels > 4);
}

// kavo.mjs in Node against the conformance vectors and the native decoder
// (the reference program that scripts/test.d/web builds: KAVO_REFERENCE).
// KAVO_CONFORMANCE_DIR overrides the vectors' folder.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import * as kavo from '../../dist/kavo.mjs';
import { expectedRgba, firstDifference, parseVectors } from '../vectors.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const folder = process.env.KAVO_CONFORMANCE_DIR || path.join(here, '../../../tests/data/conformance');
const vectors = parseVectors(fs.readFileSync(path.join(folder, 'vectors.tsv'), 'utf8'));
const streamOf = (v) => new Uint8Array(fs.readFileSync(path.join(folder, `${v.name}.kavo`)));
const reference = process.env.KAVO_REFERENCE;

function expectedSamples(vector, cut) {
  if (cut.samples === 'untouched') return null;
  const file = cut.samples === '=input' ? `${vector.name}.raw` : cut.samples;
  return new Uint8Array(fs.readFileSync(path.join(folder, file)));
}

// The native decoder's result and samples (null when it left them untouched).
function native(file, args) {
  assert.ok(reference, 'KAVO_REFERENCE names the native reference program');
  const run = spawnSync(reference, [file, ...args], { maxBuffer: 1 << 28 });
  assert.equal(run.status, 0, String(run.stderr));
  const [result, width, height] = String(run.stderr).trim().split(' ').map(Number);
  return { result, width, height, samples: run.stdout.length ? new Uint8Array(run.stdout) : null };
}

function assertSame(actual, expected, what) {
  const at = firstDifference(actual, expected);
  assert.equal(at, -1, `${what}: first difference at byte ${at}`);
}

describe('conformance vectors', () => {
  for (const vector of vectors) {
    test(vector.name, () => {
      const stream = streamOf(vector);
      for (const cut of vector.cuts) {
        const prefix = stream.subarray(0, cut.bytes);
        const what = `${vector.name} at ${cut.bytes} bytes`;
        const image = kavo.decode(prefix, { samples: true });
        assert.equal(image.complete ? 0 : image.wantedSize, cut.result, what);
        assert.equal(kavo.probe(prefix).wantedSize, cut.result, `${what}: probe`);
        const samples = expectedSamples(vector, cut);
        assertSame(image.samples, samples, what);
        if (samples) {
          assertSame(image.data, expectedRgba(samples, vector.width, vector.height, vector.channels,
                                              vector.colorLayout), `${what}: RGBA`);
        } else {
          assert.equal(image.data, null, `${what}: no image before the colour program is read`);
        }
      }
      const { header } = kavo.probe(stream);
      for (const field of ['width', 'height', 'layers', 'channels', 'quality', 'chromaScale', 'blockSize',
                           'filter', 'quantization', 'encoder', 'colorLayout'])
        assert.equal(header[field], vector[field], `${vector.name}: header ${field}`);
    });
  }
});

// The channel order each layout states, the rule kavo decode and the Pillow
// plugin follow too: only blue-green-red streams have red and blue
// exchanged. The layout byte (24) of a plain stream changes nothing else.
test('only blue-green-red streams are reordered into RGBA', () => {
  const vector = vectors.find((v) => v.name === 'lossless-context');
  const original = streamOf(vector);
  for (const [layout, red] of [[10, 2], [7, 0], [0, 0]]) {
    const stream = original.slice();
    stream[24] = layout;
    const image = kavo.decode(stream, { samples: true });
    assert.equal(image.header.colorLayout, layout);
    const s = image.samples, d = image.data;
    let swapped = 0;
    for (let i = 0; i < vector.width * vector.height; ++i) {
      assert.equal(d[4 * i], s[3 * i + red], `layout ${layout}: red of pixel ${i}`);
      assert.equal(d[4 * i + 1], s[3 * i + 1], `layout ${layout}: green of pixel ${i}`);
      assert.equal(d[4 * i + 2], s[3 * i + 2 - red], `layout ${layout}: blue of pixel ${i}`);
      if (s[3 * i] !== s[3 * i + 2]) ++swapped;
    }
    assert.ok(swapped > 0, 'the vector has pixels whose red and blue differ');
  }
});

describe('stream decoder', () => {
  // Chunks of several sizes, the vectors' cuts among the boundaries: after
  // each push the image is the prefix's decode.
  for (const chunk of [1, 37, 512]) {
    test(`chunks of ${chunk} bytes equal the decodes of their prefixes`, () => {
      for (const vector of vectors) {
        const stream = streamOf(vector);
        const decoder = new kavo.StreamDecoder({ samples: true });
        try {
          let image;
          for (let at = 0; at < stream.length; at += chunk) {
            image = decoder.push(stream.subarray(at, at + chunk));
            const end = Math.min(at + chunk, stream.length);
            if (chunk > 1 || vector.cuts.some((c) => c.bytes === end)) {
              const whole = kavo.decode(stream.subarray(0, end), { samples: true });
              const what = `${vector.name}, ${end} bytes`;
              assert.equal(image.wantedSize, whole.wantedSize, what);
              assertSame(image.samples, whole.samples, what);
              assertSame(image.data, whole.data, `${what}: RGBA`);
            }
          }
          assert.ok(image.complete, vector.name);
          assert.equal(image.bytes, stream.length);
        } finally {
          decoder.dispose();
        }
      }
    });
  }

  test('decodeStream over a ReadableStream resolves with the whole image', async () => {
    const vector = vectors.find((v) => v.name === 'lossless-context');
    const stream = streamOf(vector);
    const body = new ReadableStream({
      start(controller) {
        for (let at = 0; at < stream.length; at += 100) controller.enqueue(stream.slice(at, at + 100));
        controller.close();
      },
    });
    const seen = [];
    const last = await kavo.decodeStream(body, { onImage: (image) => seen.push(image.bytes) });
    assert.ok(last.complete);
    assert.ok(seen.length > 1 && seen[0] < stream.length, `images after ${seen}`);
    assertSame(last.data, kavo.decode(stream).data, 'final image');
    assert.equal(kavo.liveStreamDecoders(), 0);
  });

  test('a stream that ends early resolves incomplete, a malformed one rejects', async () => {
    const stream = streamOf(vectors[0]);
    const cut = vectors[0].cuts[0];
    const early = await kavo.decodeStream((async function* () { yield stream.slice(0, cut.bytes); })());
    assert.equal(early.complete, false);
    assert.equal(early.wantedSize, cut.result);
    const bad = stream.slice();
    bad[0] ^= 1;
    await assert.rejects(kavo.decodeStream((async function* () { yield bad; })()),
                         { name: 'KavoError', status: 'KAVO_ERROR_MALFORMED' });
    assert.equal(kavo.liveStreamDecoders(), 0);
  });

  test('decodeStream takes a promise of a Response and rejects an HTTP error', async () => {
    const stream = streamOf(vectors[0]);
    const last = await kavo.decodeStream(Promise.resolve(new Response(stream)));
    assert.ok(last.complete);
    await assert.rejects(kavo.decodeStream(Promise.resolve(new Response('gone', { status: 404 }))), /HTTP 404/);
    await assert.rejects(kavo.decodeStream(Promise.reject(new TypeError('network down'))), /network down/);
    assert.equal(kavo.liveStreamDecoders(), 0);
  });

  test('a failed decoder stays failed, a disposed one refuses', () => {
    const decoder = new kavo.StreamDecoder();
    const bad = streamOf(vectors[0]).slice(0, 64);
    bad[1] ^= 0x80;  // the magic
    assert.throws(() => decoder.push(bad), { status: 'KAVO_ERROR_MALFORMED' });
    assert.throws(() => decoder.push(new Uint8Array(4)), { status: 'KAVO_ERROR_MALFORMED' });
    decoder.dispose();
    assert.throws(() => decoder.push(new Uint8Array(4)), { status: 'KAVO_ERROR_INVALID_ARGUMENT' });
    decoder.dispose();  // twice is harmless
  });
});

describe('scaled and region decoding equal the native decoder', () => {
  for (const vector of vectors) {
    test(vector.name, () => {
      const file = path.join(folder, `${vector.name}.kavo`);
      const stream = streamOf(vector);
      const { levels } = kavo.probe(stream);
      const { width: w, height: h } = vector;
      const regions = [null, { x: 0, y: 0, width: 1, height: 1 },
        { x: Math.floor(w / 3), y: Math.floor(h / 4), width: Math.ceil(w / 2), height: Math.ceil(h / 2) },
        { x: w - 1, y: h - 1, width: 1, height: 1 }, { x: 0, y: 0, width: w, height: h }];
      for (let k = 0; k < levels; ++k) {
        for (const region of regions) {
          for (const bytes of [vector.cuts[1].bytes, stream.length]) {
            const args = ['--bytes', String(bytes), '--scale', String(k)];
            if (region) args.push('--region', `${region.x},${region.y},${region.width},${region.height}`);
            const expected = native(file, args);
            const what = `${vector.name} ${args.join(' ')}`;
            let image;
            try {
              image = kavo.decode(stream.subarray(0, bytes), { scaleShift: k, region, samples: true });
            } catch (error) {
              assert.equal(error.code, expected.result, what);
              continue;
            }
            assert.equal(image.complete ? 0 : image.wantedSize, expected.result, what);
            assert.deepEqual([image.width, image.height], [expected.width, expected.height], what);
            assertSame(image.samples, expected.samples, what);
          }
        }
      }
    });
  }
});

test('every prefix of the small vectors equals the native decode', () => {
  for (const vector of vectors.filter((v) => v.name.startsWith('tiny-'))) {
    const file = path.join(folder, `${vector.name}.kavo`);
    const stream = streamOf(vector);
    for (let bytes = 0; bytes <= stream.length; ++bytes) {
      const expected = native(file, ['--bytes', String(bytes)]);
      const image = kavo.decode(stream.subarray(0, bytes), { samples: true });
      const what = `${vector.name} at ${bytes} bytes`;
      assert.equal(image.complete ? 0 : image.wantedSize, expected.result, what);
      assertSame(image.samples, expected.samples, what);
    }
  }
});

describe('errors', () => {
  const good = streamOf(vectors.find((v) => v.name === 'lossless-context'));
  const header = (edit) => {
    const bytes = good.slice();
    edit(new DataView(bytes.buffer));
    return bytes;
  };
  const cases = [
    ['a wrong magic', header((d) => d.setUint8(3, 0x50)), {}, 'KAVO_ERROR_MALFORMED'],
    ['signed samples', header((d) => d.setUint32(20, d.getUint32(20, true) | 1 << 23, true)), {},
      'KAVO_ERROR_TYPE_MISMATCH'],
    ['more samples than the limit', good, { maxSamples: 1000 }, 'KAVO_ERROR_LIMIT'],
    ['a header claiming 2^31 samples and more', header((d) => {
      d.setUint32(8, 65536, true);
      d.setUint32(12, 65536, true);
    }), {}, 'KAVO_ERROR_MALFORMED'],
    ['a claim within the format that the default limit refuses', header((d) => {
      d.setUint32(8, 20000, true);
      d.setUint32(12, 20000, true);
    }), {}, 'KAVO_ERROR_LIMIT'],
    ['a scale the stream lacks', good, { scaleShift: 6 }, 'KAVO_ERROR_INVALID_ARGUMENT'],
    ['a region outside the image', good, { region: { x: 40, y: 0, width: 9, height: 1 } },
      'KAVO_ERROR_INVALID_ARGUMENT'],
    ['a negative scale', good, { scaleShift: -1 }, 'KAVO_ERROR_INVALID_ARGUMENT'],
    ['an empty region', good, { region: { x: 0, y: 0, width: 0, height: 4 } }, 'KAVO_ERROR_INVALID_ARGUMENT'],
    ['a string for bytes', 'KAVO', {}, 'KAVO_ERROR_INVALID_ARGUMENT'],
  ];
  for (const [name, bytes, options, status] of cases) {
    test(name, () => {
      assert.throws(() => kavo.decode(bytes, options), (error) => {
        assert.ok(error instanceof kavo.KavoError);
        assert.equal(error.status, status);
        assert.equal(error.code, Object.entries(kavo.STATUS_NAMES).find(([, n]) => n === status)[0] * 1);
        assert.match(error.message, new RegExp(`^${status}: \\w`));
        return true;
      });
    });
  }

  test('probe reports the header of samples it cannot decode', () => {
    const info = kavo.probe(cases[1][1]);
    assert.equal(info.decodable, false);
    assert.equal(info.header.isSigned, 1);
    assert.equal(kavo.probe(good.subarray(0, 10)).header, null);
    assert.equal(kavo.probe(good.subarray(0, 10)).wantedSize, 28);
  });

  test('damaged streams give an image or a KavoError, never a crash', () => {
    // Every byte of the first 200 replaced by a few values, and cuts of the
    // damaged streams: the module survives and answers each. (The sample
    // limit keeps headers that claim big images from costing time.)
    let errors = 0, images = 0;
    for (let at = 0; at < 200; ++at) {
      for (const value of [0x00, 0xff, good[at] ^ 0x10]) {
        const bytes = good.slice();
        bytes[at] = value;
        for (const end of [bytes.length, 700]) {
          try {
            kavo.decode(bytes.subarray(0, end), { maxSamples: 100000 });
            ++images;
          } catch (error) {
            assert.ok(error instanceof kavo.KavoError, String(error));
            ++errors;
          }
        }
      }
    }
    assert.ok(errors > 0 && images > 0, `${errors} errors, ${images} images`);
    // The same through the stream decoder, in chunks.
    let streamErrors = 0;
    for (let at = 0; at < 200; at += 3) {
      const bytes = good.slice();
      bytes[at] ^= 0x5a;
      const decoder = new kavo.StreamDecoder({ maxSamples: 100000 });
      try {
        for (let c = 0; c < bytes.length; c += 97) decoder.push(bytes.subarray(c, c + 97));
      } catch (error) {
        assert.ok(error instanceof kavo.KavoError, String(error));
        ++streamErrors;
      } finally {
        decoder.dispose();
      }
    }
    assert.ok(streamErrors > 0);
    assert.deepEqual(kavo.decode(good, { samples: true }).samples, new Uint8Array(fs.readFileSync(
      path.join(folder, 'lossless-context.raw'))));
  });
});

test('repeated calls leave the heap as it was', () => {
  const stream = streamOf(vectors.find((v) => v.name === 'q700-cubic'));
  const round = () => {
    kavo.decode(stream, { samples: true });
    kavo.decode(stream.subarray(0, 700));
    kavo.decode(stream, { scaleShift: 1, region: { x: 3, y: 4, width: 20, height: 10 } });
    kavo.probe(stream);
    try {
      kavo.decode(stream, { maxSamples: 10 });
    } catch {}
    const decoder = new kavo.StreamDecoder();
    for (let at = 0; at < stream.length; at += 300) decoder.push(stream.subarray(at, at + 300));
    decoder.dispose();
  };
  round();
  const heap = kavo.heapBytesInUse(), memory = kavo.memoryBytes();
  for (let i = 0; i < 200; ++i) round();
  assert.equal(kavo.heapBytesInUse(), heap);
  assert.equal(kavo.memoryBytes(), memory);
  assert.equal(kavo.liveStreamDecoders(), 0);
});

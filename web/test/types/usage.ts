// Compiled (not run) against the packed package by scripts/test.d/web: the
// declarations describe the module as a TypeScript user calls it.
import { decode, decodeStream, KavoError, KavoImage, probe, StreamDecoder, version } from 'kavo';
import { KavoImageElement } from 'kavo/kavo-img';

export async function show(response: Response, canvas: HTMLCanvasElement): Promise<string> {
  const bytes = new Uint8Array(await response.clone().arrayBuffer());
  const info = probe(bytes);
  const levels: number = info.levels;
  const image: KavoImage = decode(bytes, { scaleShift: levels - 1, region: { x: 0, y: 0, width: 1, height: 1 } });
  if (image.data) canvas.getContext('2d')?.putImageData(new ImageData(image.data, image.width, image.height), 0, 0);
  const decoder = new StreamDecoder({ samples: true });
  const first = decoder.push(bytes.subarray(0, 64));
  const samples: Uint8Array | null | undefined = first.samples;
  decoder.dispose();
  try {
    const last = await decodeStream(response, { onImage: (i) => console.log(i.bytes, i.wantedSize) });
    return `${version} ${last?.complete} ${samples?.length} ${info.header?.quality}`;
  } catch (error) {
    if (error instanceof KavoError) return error.status;
    throw error;
  }
}

const element: KavoImageElement = document.createElement('kavo-img');
element.src = 'photo.kavo';
element.addEventListener('load', () => console.log(element.naturalWidth, element.firstPaintBytes));

// The demo page: the streams scripts/demo-web lists in /images/index.json
// (or the one ?src= names), each as a <kavo-img> with what it has drawn so
// far, and a local file decoded with decode().
import { decode, probe } from '../dist/kavo.mjs';

const kib = (bytes) => `${(bytes / 1024).toFixed(1)} KiB`;
const params = new URLSearchParams(location.search);
const rateSelect = document.querySelector('#rate');
if (params.get('rate')) {
  const option = [...rateSelect.options].find((o) => o.value === params.get('rate'))
    || rateSelect.appendChild(new Option(`${params.get('rate')} B/s`, params.get('rate')));
  rateSelect.value = option.value;
}

async function listed() {
  if (params.get('src')) return [{ name: params.get('src'), url: params.get('src'), alt: params.get('alt') || '' }];
  const response = await fetch('/images/index.json');
  if (!response.ok) return [];
  return (await response.json()).map((entry) => ({ ...entry, url: `/images/${entry.name}` }));
}

function show(entries) {
  const box = document.querySelector('#images');
  box.replaceChildren();
  const rate = rateSelect.value;
  for (const entry of entries) {
    const figure = document.createElement('figure');
    const image = document.createElement('kavo-img');
    const caption = document.createElement('figcaption');
    image.alt = entry.alt || entry.name;
    if (params.get('width')) image.setAttribute('width', params.get('width'));
    if (params.get('height')) image.setAttribute('height', params.get('height'));
    const url = new URL(entry.url, location.href);
    if (rate) url.searchParams.set('rate', rate);
    const started = performance.now();
    const say = (text) => (caption.textContent = `${entry.name}: ${text}`);
    say('loading…');
    image.addEventListener('progress', (event) => {
      const first = image.firstPaintBytes;
      say(`${kib(event.detail.bytes)} decoded, first image after ${kib(first)}` +
          ` (${image.naturalWidth} × ${image.naturalHeight})`);
    });
    image.addEventListener('load', () => {
      say(`${kib(image.bytesLoaded)} in ${((performance.now() - started) / 1000).toFixed(2)} s, first image after ` +
          `${kib(image.firstPaintBytes)} (${image.naturalWidth} × ${image.naturalHeight})`);
    });
    image.addEventListener('error', () => say(`failed: ${image.error && image.error.message}`));
    image.src = url.href;
    figure.append(image, caption);
    box.append(figure);
  }
}

let entries = [];
listed().then((found) => show((entries = found)));
rateSelect.addEventListener('change', () => show(entries));
document.querySelector('#reload').addEventListener('click', () => show(entries));

// A local file.
let bytes = null;
const info = document.querySelector('#info');
const scale = document.querySelector('#scale');
function drawFile() {
  if (!bytes) return;
  try {
    const started = performance.now();
    const image = decode(bytes, { scaleShift: Number(scale.value) });
    const took = performance.now() - started;
    const canvas = document.querySelector('#canvas');
    canvas.width = image.width;
    canvas.height = image.height;
    if (image.data) canvas.getContext('2d').putImageData(new ImageData(image.data, image.width, image.height), 0, 0);
    info.textContent = `${image.width} × ${image.height}, ${image.channels} channels, decoded in ${took.toFixed(1)} ms` +
      (image.complete ? '' : ` (incomplete: ${image.wantedSize} bytes wanted)`) +
      `\n${JSON.stringify(image.header)}`;
  } catch (error) {
    info.textContent = String(error);
  }
}
document.querySelector('#file').addEventListener('change', async (event) => {
  const file = event.target.files[0];
  if (!file) return;
  bytes = new Uint8Array(await file.arrayBuffer());
  try {
    const { levels } = probe(bytes);
    scale.replaceChildren(...Array.from({ length: levels }, (_, k) => new Option(`1/${2 ** k}`, String(k))));
  } catch (error) {
    info.textContent = String(error);
    bytes = null;
    return;
  }
  drawFile();
});
scale.addEventListener('change', drawFile);

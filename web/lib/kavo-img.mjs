// <kavo-img src="photo.kavo" alt="..." width="..." height="...">: a KAVO
// image that streams, drawn into a canvas as its bytes arrive (each update
// sharpens it), sized like <img>: the width and height attributes, else
// the image's own size from its header, one of them alone keeping the
// image's proportions. Fires `progress` after each drawn update or
// preview, `load` once the whole stream is drawn and `error` when it cannot
// be fetched, is malformed or ends early (what was drawn stays). The
// decoding runs in a worker, so the page never waits for it.
//
// Until the worker's first image, a big image is previewed from the bytes
// so far at a coarse scale, decoded on the page (a few milliseconds for at
// most PreviewSamples pixels) and drawn stretched to the full size: the
// worker's first image of a 4K photograph takes it a good part of a second.
import { decode, decodeStream, probe } from './kavo.mjs';

const PreviewFrom = 1 << 20;  // pixels of an image that gets previews
const PreviewSamples = 1 << 18;  // pixels a preview decodes at most

const template = `<style>
  :host { display: inline-block; overflow: hidden; }
  canvas { display: block; width: 100%; height: 100%; }
  canvas[hidden], span[hidden] { display: none; }
</style><style id="size"></style><canvas part="canvas" hidden></canvas><span part="alt"></span>`;

function dimension(value) {
  if (value === null || !/^\s*\d+(\.\d+)?\s*$/.test(value)) return null;
  return Number(value);
}

export class KavoImageElement extends HTMLElement {
  static get observedAttributes() {
    return ['src', 'alt', 'width', 'height'];
  }

  constructor() {
    super();
    const root = this.attachShadow({ mode: 'open' });
    root.innerHTML = template;
    this._canvas = root.querySelector('canvas');
    this._alt = root.querySelector('span');
    this._sizeStyle = root.querySelector('#size');
    this._internals = this.attachInternals?.();
    if (this._internals) this._internals.role = 'img';
    this._reset();
  }

  _reset() {
    this._controller?.abort();
    this._controller = null;
    this._naturalWidth = 0;
    this._naturalHeight = 0;
    this._complete = false;
    this._error = null;
    this._bytes = 0;
    this._firstPaintBytes = 0;
    this._canvas.hidden = true;
    this._drawnWhole = false;  // the worker has drawn (previews stop)
    this._previewShift = Infinity;
    this._previewWanted = 0;  // bytes the next finer preview needs
  }

  get src() {
    const src = this.getAttribute('src');
    return src === null ? '' : new URL(src, document.baseURI).href;
  }
  set src(value) {
    this.setAttribute('src', value);
  }
  get alt() {
    return this.getAttribute('alt') || '';
  }
  set alt(value) {
    this.setAttribute('alt', value);
  }
  get width() {
    return dimension(this.getAttribute('width')) ?? this._shownSize()[0];
  }
  set width(value) {
    this.setAttribute('width', String(value));
  }
  get height() {
    return dimension(this.getAttribute('height')) ?? this._shownSize()[1];
  }
  set height(value) {
    this.setAttribute('height', String(value));
  }
  /** The image's own size, from its header (0 until the header has arrived). */
  get naturalWidth() {
    return this._naturalWidth;
  }
  get naturalHeight() {
    return this._naturalHeight;
  }
  /** True once the stream is drawn whole or has failed. */
  get complete() {
    return this._complete;
  }
  /** Why the last load failed (a KavoError, or an Error for the fetch), else null. */
  get error() {
    return this._error;
  }
  /** Bytes of the stream decoded so far, and when the first image was drawn. */
  get bytesLoaded() {
    return this._bytes;
  }
  get firstPaintBytes() {
    return this._firstPaintBytes;
  }

  connectedCallback() {
    if (!this._controller && !this._complete && this.hasAttribute('src')) this._load();
    this._layout();
  }

  disconnectedCallback() {
    this._controller?.abort();
    this._controller = null;
  }

  attributeChangedCallback(name, before, after) {
    if (before === after) return;
    if (name === 'src') {
      this._reset();
      if (this.isConnected && after !== null) this._load();
    }
    this._layout();
  }

  // The size shown: the attributes, else the natural size, one attribute
  // alone scaling the other side in proportion.
  _shownSize() {
    const w = dimension(this.getAttribute('width')), h = dimension(this.getAttribute('height'));
    const nw = this._naturalWidth, nh = this._naturalHeight;
    if (w !== null && h !== null) return [w, h];
    if (w !== null) return [w, nw ? (w * nh) / nw : 0];
    if (h !== null) return [nh ? (h * nw) / nh : 0, h];
    return [nw, nh];
  }

  _layout() {
    const drawn = !this._canvas.hidden;
    const alt = this.alt;
    this._alt.textContent = alt;
    this._alt.hidden = drawn || !alt;
    if (this._internals) this._internals.ariaLabel = alt;
    const [w, h] = this._shownSize();
    const hasSize = this.hasAttribute('width') || this.hasAttribute('height') || this._naturalWidth;
    // Without any size an unloaded image takes the room of its alt text.
    this._sizeStyle.textContent = hasSize && (drawn || !alt) ? `:host { width: ${w}px; height: ${h}px; }` : '';
  }

  _showCanvas(bytes) {
    if (!this._canvas.hidden) return;
    this._canvas.hidden = false;
    this._firstPaintBytes = bytes;
  }

  // The canvas at the image's own size, which the header tells.
  _sizeCanvas(width, height) {
    this._naturalWidth = width;
    this._naturalHeight = height;
    if (this._canvas.width !== width || this._canvas.height !== height) {
      this._canvas.width = width;
      this._canvas.height = height;
    }
  }

  _draw(image) {
    const { width, height, data } = image;
    if (!data || width * height === 0) return;
    this._drawnWhole = true;
    this._sizeCanvas(width, height);
    this._canvas.getContext('2d').putImageData(new ImageData(data, width, height), 0, 0);
    this._showCanvas(image.bytes);
  }

  // Draws the bytes so far at the finest scale that they hold whole and
  // that stays within PreviewSamples, when it is finer than the last one.
  _preview(bytes) {
    if (bytes.length < this._previewWanted) return false;
    let info;
    try {
      info = probe(bytes);
    } catch {
      return false;  // the worker reports it
    }
    const header = info.header;
    if (!header || header.width * header.height < PreviewFrom) return false;
    const size = (k) => [Math.ceil(header.width / 2 ** k), Math.ceil(header.height / 2 ** k)];
    let k = 0;
    while (k < info.levels - 1 && size(k)[0] * size(k)[1] > PreviewSamples) ++k;
    for (let shift = k; shift < Math.min(info.levels, this._previewShift); ++shift) {
      let image;
      try {
        image = decode(bytes, { scaleShift: shift });
      } catch {
        return false;
      }
      if (shift === k && !image.complete) this._previewWanted = image.wantedSize;
      if (!image.complete || !image.data) continue;
      const small = document.createElement('canvas');
      small.width = image.width;
      small.height = image.height;
      small.getContext('2d').putImageData(new ImageData(image.data, image.width, image.height), 0, 0);
      this._sizeCanvas(header.width, header.height);
      const context = this._canvas.getContext('2d');
      context.imageSmoothingEnabled = true;
      context.imageSmoothingQuality = 'high';
      context.drawImage(small, 0, 0, header.width, header.height);
      this._previewShift = shift;
      this._showCanvas(bytes.length);
      return true;
    }
    return false;
  }

  // The response's chunks, handed on to the worker, and kept here for the
  // previews until the worker has drawn.
  async *_previewing(request, current) {
    const response = await request;
    if (!response.ok) throw new Error(`kavo: HTTP ${response.status} for ${response.url}`);
    const reader = response.body.getReader();
    let kept = new Uint8Array(0), used = 0;
    try {
      for (;;) {
        const { done, value } = await reader.read();
        if (done) return;
        if (!this._drawnWhole && current() && this._previewShift > 0) {
          if (used + value.length > kept.length) {
            const larger = new Uint8Array(Math.max(2 * kept.length, used + value.length, 65536));
            larger.set(kept.subarray(0, used));
            kept = larger;
          }
          kept.set(value, used);  // before the worker takes the chunk's buffer
          used += value.length;
          if (this._preview(kept.subarray(0, used))) this._progress(used, false, 0, true);
        } else {
          kept = null;
        }
        yield value;
      }
    } finally {
      reader.cancel().catch(() => {});
    }
  }

  _progress(bytes, complete, wantedSize, preview = false) {
    this._layout();
    this.dispatchEvent(new CustomEvent('progress', { detail: { bytes, complete, wantedSize, preview } }));
  }

  async _load() {
    const controller = new AbortController();
    this._controller = controller;
    const signal = controller.signal;
    const current = () => this._controller === controller;
    try {
      // The worker starts while the request runs.
      const last = await decodeStream(this._previewing(fetch(this.src, { signal }), current), {
        signal,
        onImage: (image) => {
          if (!current()) return;
          this._bytes = image.bytes;
          this._draw(image);
          this._progress(image.bytes, image.complete, image.wantedSize);
        },
      });
      if (!current()) return;
      this._complete = true;
      this._controller = null;
      if (last && last.bytes !== undefined) this._bytes = last.bytes;
      if (!last || !last.complete) {
        this._error = new Error(`the stream ended early: ${last ? last.wantedSize : 28} bytes are wanted`);
        this.dispatchEvent(new Event('error'));
      } else {
        this.dispatchEvent(new Event('load'));
      }
    } catch (error) {
      if (!current()) return;
      this._complete = true;
      this._controller = null;
      this._error = error;
      this._layout();
      this.dispatchEvent(new Event('error'));
    }
  }
}

if (!customElements.get('kavo-img')) customElements.define('kavo-img', KavoImageElement);

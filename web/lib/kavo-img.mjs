// <kavo-img src="photo.kavo" alt="..." width="..." height="...">: a KAVO
// image that streams, drawn into a canvas as its bytes arrive (each update
// sharpens it), sized like <img>: the width and height attributes, else
// the image's own size from its header, one of them alone keeping the
// image's proportions. Fires `progress` after each drawn update, `load`
// once the whole stream is drawn and `error` when it cannot be fetched, is
// malformed or ends early (the preview stays drawn). The decoding runs in a
// worker, so the page never waits for it.
import { decodeStream } from './kavo.mjs';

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

  _draw(image) {
    const { width, height, data } = image;
    if (!data || width * height === 0) return;
    if (this._canvas.width !== width || this._canvas.height !== height) {
      this._canvas.width = width;
      this._canvas.height = height;
    }
    this._canvas.getContext('2d').putImageData(new ImageData(data, width, height), 0, 0);
    if (this._canvas.hidden) {
      this._canvas.hidden = false;
      this._firstPaintBytes = image.bytes;
    }
  }

  async _load() {
    const controller = new AbortController();
    this._controller = controller;
    const signal = controller.signal;
    const current = () => this._controller === controller;
    try {
      // The worker starts while the request runs.
      const last = await decodeStream(fetch(this.src, { signal }), {
        signal,
        onImage: (image) => {
          if (!current()) return;
          this._bytes = image.bytes;
          if (!this._naturalWidth) {
            this._naturalWidth = image.header.width;
            this._naturalHeight = image.header.height;
          }
          this._draw(image);
          this._layout();
          this.dispatchEvent(new CustomEvent('progress', {
            detail: { bytes: image.bytes, complete: image.complete, wantedSize: image.wantedSize },
          }));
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

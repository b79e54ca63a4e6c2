// TypeScript declarations of kavo-img.mjs, the <kavo-img> element.

/** <kavo-img src alt width height>: a KAVO image drawn as its bytes arrive. */
export class KavoImageElement extends HTMLElement {
  src: string;
  alt: string;
  /** The attribute, else the size shown. */
  width: number;
  height: number;
  /** The image's own size, from its header (0 until it has arrived). */
  readonly naturalWidth: number;
  readonly naturalHeight: number;
  /** True once the stream is drawn whole or has failed. */
  readonly complete: boolean;
  /** Why the last load failed, else null. */
  readonly error: Error | null;
  /** Bytes of the stream decoded so far. */
  readonly bytesLoaded: number;
  /** Bytes decoded when the first image was drawn (0 before). */
  readonly firstPaintBytes: number;
}

declare global {
  interface HTMLElementTagNameMap {
    'kavo-img': KavoImageElement;
  }
}

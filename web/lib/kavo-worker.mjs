// The worker of decodeStream (kavo.mjs): a StreamDecoder fed the chunks the
// page posts. Chunks that arrive while an update runs wait in the queue and
// the next update takes them all, so the images keep up with the bytes.
// The handler is set before the module (and its WebAssembly) has loaded:
// messages that came earlier would otherwise be lost.
const loading = import('./kavo.mjs');
let KavoError = null, StreamDecoder = null;
let decoder = null, queue = [], scheduled = false, ended = false, failed = false, shown = false;

function fail(error) {
  failed = true;
  const known = KavoError && error instanceof KavoError;
  postMessage({ type: 'error', code: known ? error.code : -4, message: known ? undefined : String(error) });
  decoder?.dispose();
  decoder = null;
}

function update() {
  scheduled = false;
  if (failed) return;
  try {
    if (queue.length) {
      // Until the first image, one chunk at a time: it then shows the
      // fewest bytes that hold one, however long the module took to load.
      const taken = queue.splice(0, shown ? queue.length : 1);
      const bytes = new Uint8Array(taken.reduce((total, chunk) => total + chunk.length, 0));
      let at = 0;
      for (const chunk of taken) {
        bytes.set(chunk, at);
        at += chunk.length;
      }
      const image = decoder.push(bytes);
      if (image.data) shown = true;
      const transfer = image.data ? [image.data.buffer] : [];
      postMessage({ type: 'image', image }, transfer);
      if (queue.length) return schedule();
    }
    if (ended) {
      // An empty body still tells what it lacks.
      if (decoder.bytes === 0) postMessage({ type: 'image', image: decoder.push(new Uint8Array(0)) });
      decoder.dispose();
      decoder = null;
      postMessage({ type: 'done' });
    }
  } catch (error) {
    fail(error);
  }
}

function schedule() {
  if (scheduled) return;
  scheduled = true;
  setTimeout(update, 0);
}

function handle(message) {
  if (failed) return;
  try {
    if (message.type === 'start') {
      decoder = new StreamDecoder({ maxSamples: message.maxSamples });
    } else if (message.type === 'chunk') {
      queue.push(message.bytes);
      schedule();
    } else if (message.type === 'end') {
      ended = true;
      schedule();
    }
  } catch (error) {
    fail(error);
  }
}

let ready = loading.then((kavo) => ({ KavoError, StreamDecoder } = kavo));
onmessage = ({ data: message }) => {
  ready = ready.then(() => handle(message), (error) => {
    if (!failed) fail(error);
  });
};

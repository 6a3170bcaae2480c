// A hashing worker: reads one slice of a file and answers its SHA-256 as hex. The slice is read
// once, here; the page sends the same bytes later as a Blob, which the browser streams itself. It
// imports nothing, so that a bundler can move it on its own (see workerUrl).
'use strict';

const HEX = Array.from({ length: 256 }, (_, byte) => byte.toString(16).padStart(2, '0'));

self.onmessage = async ({ data }) => {
  const { id, blob, start, end } = data;
  try {
    const bytes = await blob.slice(start, end).arrayBuffer();
    const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
    let hex = '';
    for (const byte of digest) hex += HEX[byte];
    self.postMessage({ id, hex });
  } catch (error) {
    self.postMessage({ id, error: { name: error && error.name, message: error && error.message } });
  }
};

self.postMessage({ ready: true });

// Pages are pooled between the tests of a file: a test that takes a page
// the last test gave back starts with no record of what the last test's
// document did, even what it reported after that test had ended.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, ready } from './harness.mjs';

const env = useBrowser(before, after);

test('a pooled page starts with no errors or calls of the test before, even those its document reported late', async () => {
  const seen = [];
  for (let round = 0; round < 12; round++) {
    const b = await env.open();
    await ready(b);
    seen.push(b.errors.length + b.callsOf('late').length);
    // what a test's last steps can leave: pictures let go of while their
    // lazy images were still to load, which fail at the next frame, and a
    // call that the page makes once a request of its own is answered
    await b.page.evaluate(() => {
      for (let i = 0; i < 5; i++) {
        const url = URL.createObjectURL(new Blob(['x'], { type: 'image/png' }));
        const img = new Image();
        img.loading = 'lazy';
        img.src = url;
        document.body.prepend(img);
        URL.revokeObjectURL(url);
      }
      fetch('/favicon.ico').then(() => window.T.core.invoke('late'));
    });
    await b.close();
  }
  assert.deepEqual(seen, Array(12).fill(0));
});

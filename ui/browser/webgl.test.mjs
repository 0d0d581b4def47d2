// With WebGL available the pane draws on the GPU; when the context is lost
// and not restored, the widget's own renderer takes over and output goes on.
import { after, before, it } from 'node:test';
import { fileURLToPath } from 'node:url';
import { startStubHost } from '../test-support/stub-host.mjs';
import { launchChromium, openPage, reportHardwareGl, waitForRows, waitForWebGl } from './helpers.mjs';

const dist = fileURLToPath(new URL('../dist/', import.meta.url));
let host;
let browser;
let page;

before(async () => {
  host = await startStubHost({ dist, snapshot: 'gpu line\r\n' });
  browser = await launchChromium({ webgl: true });
  // Made to report a hardware renderer, so that the WebGL path and its
  // fallback are exercised.
  page = await openPage(browser, host, { init: [reportHardwareGl] });
});

after(async () => {
  await browser?.close();
  await host?.close();
});

it('falls back to the DOM renderer after a lost WebGL context', async () => {
  await waitForWebGl(page);
  await page.evaluate(() => {
    for (const c of document.querySelectorAll('.xterm canvas')) {
      const gl = c.getContext('webgl2');
      if (gl) gl.getExtension('WEBGL_lose_context').loseContext();
    }
  });
  await waitForRows(page, 'gpu line');
  host.output('s_1', 'still drawing');
  await waitForRows(page, 'still drawing');
});

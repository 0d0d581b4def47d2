// With WebGL available the pane draws on the GPU; when the context is lost
// and not restored, the widget's own renderer takes over and output goes on.
import { after, before, it } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { installWsBridge } from '../test-support/ws-bridge.js';
import { startStubHost } from '../test-support/stub-host.mjs';

const dist = fileURLToPath(new URL('../dist/', import.meta.url));
let host;
let browser;
let page;

const waitForRows = (needle) =>
  page.waitForFunction((n) => (document.querySelector('.xterm-rows')?.textContent ?? '').includes(n), needle, {
    timeout: 20000,
  });

before(async () => {
  host = await startStubHost({ dist, snapshot: 'gpu line\r\n' });
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    args: ['--no-sandbox', '--use-angle=swiftshader', '--enable-unsafe-swiftshader'],
  });
  page = await browser.newPage();
  // The browser here renders WebGL in software, where the page rightly keeps
  // to the widget's own renderer; it is made to report a hardware renderer so
  // the WebGL path and its fallback are exercised.
  await page.addInitScript(() => {
    const real = WebGL2RenderingContext.prototype.getParameter;
    WebGL2RenderingContext.prototype.getParameter = function (p) {
      return p === 0x9246 || p === this.RENDERER ? 'Test GPU' : real.call(this, p);
    };
  });
  await page.addInitScript(installWsBridge, { port: host.port, token: host.token });
  await page.goto(host.url);
});

after(async () => {
  await browser?.close();
  await host?.close();
});

it('falls back to the DOM renderer after a lost WebGL context', async () => {
  await page.waitForFunction(() =>
    [...document.querySelectorAll('.xterm canvas')].some((c) => c.getContext('webgl2') !== null),
  );
  await page.evaluate(() => {
    for (const c of document.querySelectorAll('.xterm canvas')) {
      const gl = c.getContext('webgl2');
      if (gl) gl.getExtension('WEBGL_lose_context').loseContext();
    }
  });
  await waitForRows('gpu line');
  host.output('s_1', 'still drawing');
  await waitForRows('still drawing');
});

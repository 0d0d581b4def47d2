// The notification facility's page script (app/resources/notification-page.js)
// in Chromium, on top of the WebSocket bridge and the stub host: the browser's
// Notification interface carried by the shell's three notification
// operations. Run after "npm run build".
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';
import { startStubHost } from '../test-support/stub-host.mjs';
import { launchChromium, openPage, until } from './helpers.mjs';

const dist = fileURLToPath(new URL('../dist/', import.meta.url));
const script = fileURLToPath(new URL('../../app/resources/notification-page.js', import.meta.url));
let browser;
const hosts = [];

// A page whose shell answers the notification operations as `notification` says.
async function openNotifyingPage(notification) {
  const host = await startStubHost({ dist });
  hosts.push(host);
  host.state.notification = notification;
  const page = await openPage(browser, host, { init: [{ path: script }] });
  const ops = (name) => host.state.ops.filter((o) => o.op === name);
  await until(() => ops('notification.is_permission_granted').length > 0, 'the load-time permission query');
  return { host, page, ops };
}

// Makes a notification in the page and reports the events it raised.
const show = (page, title, options) =>
  page.evaluate(
    ([t, o]) =>
      new Promise((resolve) => {
        const n = new Notification(t, o);
        const seen = [];
        n.onshow = () => seen.push('onshow');
        n.addEventListener('show', () => resolve([...seen, 'show']));
        n.addEventListener('error', () => resolve([...seen, 'error']));
      }),
    [title, options],
  );

before(async () => {
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  for (const h of hosts) await h.close();
});

describe('the notification page script', () => {
  it('asks once at load, then shows notifications through notify', async () => {
    const { page, ops } = await openNotifyingPage({ granted: true, answer: 'granted' });
    await page.waitForFunction(() => Notification.permission === 'granted');
    assert.equal(ops('notification.is_permission_granted').length, 1);

    assert.deepEqual(await show(page, 'vornish · claude', { body: 'done' }), ['onshow', 'show']);
    assert.deepEqual(
      ops('notification.notify').map((o) => o.args),
      [{ title: 'vornish · claude', body: 'done' }],
    );
    // Already granted: nothing to ask.
    assert.equal(await page.evaluate(() => Notification.requestPermission()), 'granted');
    assert.equal(ops('notification.request_permission').length, 0);
    assert.equal(ops('notification.is_permission_granted').length, 1);

    const props = await page.evaluate(() => {
      const n = new Notification('t');
      return { title: n.title, body: n.body, isTarget: n instanceof EventTarget };
    });
    assert.deepEqual(props, { title: 't', body: '', isTarget: true });
    const thrown = await page.evaluate(() => {
      try {
        new Notification();
        return null;
      } catch (e) {
        return e instanceof TypeError;
      }
    });
    assert.equal(thrown, true);
  });

  it('asks for permission when not granted, and shows nothing until it is', async () => {
    const { page, ops } = await openNotifyingPage({ granted: false, answer: 'denied' });
    // The load-time answer keeps the permission undecided.
    await page.waitForFunction(() => Notification.permission === 'default');
    assert.deepEqual(await show(page, 'early', { body: 'x' }), ['error']);

    const viaCallback = await page.evaluate(
      () => new Promise((resolve) => Notification.requestPermission((p) => resolve(p))),
    );
    assert.equal(viaCallback, 'denied');
    assert.equal(await page.evaluate(() => Notification.permission), 'denied');
    assert.equal(ops('notification.request_permission').length, 1);
    assert.deepEqual(await show(page, 'still not', {}), ['error']);
    assert.equal(ops('notification.notify').length, 0);
    assert.equal(ops('notification.is_permission_granted').length, 1);
  });

  it('takes a granted answer to the request', async () => {
    const { page, ops } = await openNotifyingPage({ granted: false, answer: 'granted' });
    assert.equal(await page.evaluate(() => Notification.requestPermission()), 'granted');
    assert.deepEqual(await show(page, 'now', { body: 'shown' }), ['onshow', 'show']);
    assert.deepEqual(
      ops('notification.notify').map((o) => o.args),
      [{ title: 'now', body: 'shown' }],
    );
  });
});

// The page against the development mock, in Debian's chromium driven by playwright-core:
// builds the page, serves the build with `vite preview` on a free port, walks the main road
// and takes screenshots of the home and servers screens into test-results/.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { delimiter, dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { inflateSync } from 'node:zlib';
import { build, preview } from 'vite';
import { chromium } from 'playwright-core';

const WEB = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const RESULTS = join(WEB, 'test-results');
const SUB_HOST = process.env.TUQ_SUB_HOST_PRIMARY || 'sub.example.invalid';
const WEB_HOST = process.env.TUQ_WEB_HOST || 'www.example.invalid';
const WEB_ORIGIN_HOST = process.env.TUQ_WEB_ORIGIN_HOST || 'origin.example.invalid';
const SUPPORT_CHAT = 'https://chat.example.invalid/TuqSupport';
const HOUR = 3_600_000;
const LANGS = ['ru', 'en', 'fa', 'zh'];
const THEMES = ['dark', 'light'];

function find_chromium() {
  if (process.env.TUQ_CHROMIUM) return process.env.TUQ_CHROMIUM;
  for (const dir of (process.env.PATH ?? '').split(delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const path = join(dir, name);
      if (dir && existsSync(path)) return path;
    }
  }
  return null;
}

function free_port() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

let outDir;
let server;
let browser;
let base;

before(async () => {
  const executablePath = find_chromium();
  assert.ok(executablePath, 'chromium not found on PATH (Debian: apt-get install chromium)');
  outDir = mkdtempSync(join(tmpdir(), 'tuq-web-'));
  mkdirSync(RESULTS, { recursive: true });
  // The render probe counts the server rows' renders (window.__tuq_renders).
  await build({ root: WEB, logLevel: 'warn', define: { __TUQ_RENDER_PROBE__: 'true' }, build: { outDir, emptyOutDir: true } });
  const port = await free_port();
  server = await preview({
    root: WEB,
    logLevel: 'warn',
    build: { outDir },
    preview: { host: '127.0.0.1', port, strictPort: true, open: false },
  });
  base = `http://127.0.0.1:${port}/`;
  browser = await chromium.launch({
    executablePath,
    headless: true,
    args: [
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
});

after(async () => {
  await browser?.close();
  await server?.close();
  if (outDir) rmSync(outDir, { recursive: true, force: true });
});

async function open(query, { clock = false, ...options } = {}) {
  const context = await browser.newContext({
    viewport: { width: 420, height: 760 },
    reducedMotion: 'reduce',
    ...options,
  });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: base.replace(/\/$/, '') });
  // The service's help document is not reachable from here: the built-in copy is shown.
  await context.route('**/help/help.json', (route) => route.abort());
  // A busy machine can take long over loading the page with its fonts.
  context.setDefaultNavigationTimeout(90_000);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  // A fake clock still runs in real time; tests jump it over long pauses.
  if (clock) await page.clock.install();
  await page.goto(base + query);
  await page.locator('.app').waitFor();
  return { page, context, errors };
}

const calls = (page, name) =>
  page.evaluate((n) => (window.__tuq_mock_calls ?? []).filter((c) => !n || c.name === n), name);

async function wait_call(page, name, count = 1) {
  await page.waitForFunction(
    ([n, k]) => (window.__tuq_mock_calls ?? []).filter((c) => c.name === n).length >= k,
    [name, count],
  );
  return (await calls(page, name))[count - 1];
}

const set_clipboard = (page, text) => page.evaluate((t) => navigator.clipboard.writeText(t), text);
const focus_window = (page) => page.evaluate(() => window.dispatchEvent(new Event('focus')));

test('welcome, clipboard key, link dialog, home, connect, servers, settings', async (t) => {
  const { page, context, errors } = await open('?state=welcome&lang=en');
  const dialog = page.getByRole('dialog');

  await t.test('start-up talks to the native side in order', async () => {
    await wait_call(page, 'set_tray_labels');
    await wait_call(page, 'take_pending_link');
    const names = (await calls(page)).map((c) => c.name).filter((n) => n !== 'set_tray_labels');
    assert.deepEqual(names.slice(0, 2), ['snapshot', 'take_pending_link']);
    const labels = (await calls(page, 'set_tray_labels')).at(-1).args;
    assert.deepEqual(labels, { labels: ['Open Tuq VPN', 'Connect', 'Disconnect', 'Quit'] });
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
    assert.equal(await page.evaluate(() => document.documentElement.dir), 'ltr');
  });

  await t.test('welcome: a pasted text that is no key is refused with its message', async () => {
    await page.getByRole('heading', { name: 'Welcome to Tuq VPN' }).waitFor();
    const input = page.getByLabel('Subscription key');
    assert.equal(await input.getAttribute('placeholder'), `https://${SUB_HOST}/…`);
    await set_clipboard(page, '  hello there  ');
    await page.getByRole('button', { name: 'Paste from clipboard' }).click();
    await page.waitForFunction(() => document.querySelector('input')?.value === 'hello there');
    await page.getByRole('button', { name: 'Add subscription' }).click();
    await page.locator('.toast-bad', { hasText: 'This is not a Tuq VPN subscription key' }).waitFor();
    assert.deepEqual((await wait_call(page, 'add_subscription')).args, { input: 'hello there' });
  });

  await t.test('a key in the clipboard offers the link dialog; a dismissed one is not offered again', async () => {
    const first = `https://${SUB_HOST}/AbCdEf123`;
    await set_clipboard(page, `my key: ${first}`);
    await focus_window(page);
    await dialog.waitFor();
    assert.equal(await dialog.getAttribute('aria-label'), 'Add subscription?');
    await dialog.getByText('A Tuq VPN subscription key was found in the clipboard.').waitFor();
    assert.equal(await dialog.locator('.url-box').textContent(), first);
    assert.deepEqual((await calls(page, 'find_link')).at(-1).args, { text: `my key: ${first}` });
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await dialog.waitFor({ state: 'detached' });

    const looked = (await calls(page, 'find_link')).length;
    await focus_window(page);
    await wait_call(page, 'find_link', looked + 1);
    await page.waitForTimeout(400);
    assert.equal(await dialog.count(), 0);
  });

  await t.test('adding from the link dialog opens the home screen', async () => {
    await set_clipboard(page, `${SUB_HOST}/XyZ789qq`);
    await focus_window(page);
    await dialog.waitFor();
    const url = `https://${SUB_HOST}/XyZ789qq`;
    assert.equal(await dialog.locator('.url-box').textContent(), url);
    assert.equal(await dialog.getByText('The current subscription will be replaced.').count(), 0);
    await dialog.getByRole('button', { name: 'Add', exact: true }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.deepEqual((await calls(page, 'add_subscription')).at(-1).args, { input: url });
    await page.getByRole('button', { name: 'Connect', exact: true }).waitFor();
    await page.getByText('Not connected').waitFor();
    await page.getByText('Tap to connect').waitFor();
    await page.locator('.server-card', { hasText: 'Fastest server' }).waitFor();
    await page.locator('.sub-card', { hasText: 'Tuq Premium' }).waitFor();
  });

  await t.test('home: the mode switch sends the mode alone', async () => {
    const tun = page.locator('.home-head').getByRole('button', { name: 'All traffic' });
    await tun.click();
    assert.deepEqual((await wait_call(page, 'set_settings')).args, { patch: { mode: 'tun' } });
    await page.waitForFunction(() => document.querySelector('.home-head .seg-on')?.textContent === 'All traffic');
    await tun.click();
    await page.waitForTimeout(300);
    assert.equal((await calls(page, 'set_settings')).length, 1, 'choosing the current mode sends nothing');
  });

  await t.test('home: connect shows the status, the clock and the speeds', async () => {
    await page.getByRole('button', { name: 'Connect', exact: true }).click();
    await page.locator('.status-line', { hasText: 'Connecting…' }).waitFor();
    assert.ok(await page.locator('.power').isDisabled(), 'the power button waits while connecting');
    await page.locator('.status-line', { hasText: 'Connected' }).waitFor();
    assert.deepEqual((await wait_call(page, 'connect')).args, {});
    await page.getByRole('button', { name: 'Disconnect', exact: true }).waitFor();
    assert.match(await page.locator('.status-second').textContent(), /^\d\d:\d\d$/);
    await page.waitForFunction(() => {
      const speed = document.querySelector('.stat-speed')?.textContent ?? '';
      return /\/s$/.test(speed) && speed !== '0 B/s';
    });
  });

  await t.test('home: the connected ring breathes in steps, only while the window is shown and focused', async () => {
    const ring = () =>
      page.evaluate(() =>
        document
          .getAnimations()
          .filter((a) => a.animationName === 'tuq-breathe')
          .map((a) => [a.playState, a.effect.getKeyframes().map((k) => k.easing.replace(/,\s*(jump-)?end\)$/, ')'))]),
      );
    const breathing = (state) => [[state, ['steps(4)', 'steps(4)', 'steps(4)']]];
    assert.deepEqual(await ring(), [], 'reduced motion (as this page is opened) has none');
    await page.emulateMedia({ reducedMotion: 'no-preference' });
    assert.deepEqual(await ring(), breathing('running'));
    // What the shell tells the page of its window.
    for (const [presence, state] of [['hidden', 'paused'], ['active', 'running'], ['inactive', 'paused'], ['active', 'running']]) {
      await page.evaluate((p) => (document.documentElement.dataset.window = p), presence);
      assert.deepEqual(await ring(), breathing(state), presence);
    }
    await page.emulateMedia({ reducedMotion: 'reduce' });
    assert.deepEqual(await ring(), [], 'reduced motion drops it');
  });

  await t.test('servers: groups in order, latency badges, flags and selection', async () => {
    await page.locator('.tabs').getByRole('button', { name: 'Servers' }).click();
    await page.getByRole('heading', { name: 'Servers', level: 1 }).waitFor();
    assert.deepEqual(await page.locator('.group-head').allTextContents(), [
      'Automatic',
      'Countries',
      'For games',
      'Mobile internet',
    ]);
    const row = (name) => page.locator('.server-row', { has: page.locator('.row-title', { hasText: new RegExp(`^${name}$`) }) });
    const badge = async (name) => [await row(name).locator('.ping').textContent(), await row(name).locator('.ping').getAttribute('class')];
    assert.deepEqual(await badge('Germany'), ['52 ms', 'ping ping-good']);
    assert.deepEqual(await badge('Finland'), ['244 ms', 'ping ping-good']);
    assert.deepEqual(await badge('Sweden'), ['310 ms', 'ping ping-mid']);
    assert.deepEqual(await badge('USA'), ['640 ms', 'ping ping-bad']);
    assert.deepEqual(await badge('Poland'), ['No answer', 'ping ping-bad']);
    assert.deepEqual(await badge('Estonia 2'), ['—', 'ping ping-none']);
    assert.match(await row('Estonia 2').locator('img.flag').getAttribute('src'), /\/assets\/ee-[\w-]+\.svg$/);
    assert.match(await row('Europe').locator('img.flag').getAttribute('src'), /\/assets\/eu-[\w-]+\.svg$/);
    assert.equal(await row('Games Frankfurt').locator('.flag-badge').count(), 1);
    assert.equal(await row('Fastest server').getAttribute('aria-pressed'), 'true');
    assert.equal(await row('Germany').getAttribute('aria-pressed'), 'false');

    await row('Germany').click();
    assert.deepEqual((await wait_call(page, 'select_server')).args, { id: 'c3d2e5f4a6b7' });
    await page.waitForFunction(() => document.querySelector('[aria-pressed="true"] .row-title')?.textContent === 'Germany');
    await row('Germany').click();
    await page.waitForTimeout(300);
    assert.equal((await calls(page, 'select_server')).length, 1, 'the selected server is not selected again');

    await page.getByRole('button', { name: 'Check ping' }).click();
    await page.getByRole('button', { name: 'Checking…' }).waitFor();
    assert.deepEqual((await wait_call(page, 'ping_all')).args, {});
    await page.getByRole('button', { name: 'Check ping' }).waitFor();
    assert.match(await row('Estonia 2').locator('.ping').textContent(), /^\d+ ms$/);

    await page.getByRole('button', { name: 'Update' }).click();
    assert.deepEqual((await wait_call(page, 'refresh_subscription')).args, {});
  });

  await t.test('settings: every row sends a patch with its key only', async () => {
    await page.locator('.tabs').getByRole('button', { name: 'Settings' }).click();
    await page.getByRole('heading', { name: 'Settings', level: 1 }).waitFor();
    const before = (await calls(page, 'set_settings')).length;
    const patches = async () => (await calls(page, 'set_settings')).slice(before).map((c) => c.args);
    const expect_patches = async (want) => {
      await wait_call(page, 'set_settings', before + want.length);
      assert.deepEqual(await patches(), want);
    };

    const kill = page.getByRole('switch', { name: 'Kill switch' });
    assert.equal(await kill.getAttribute('aria-checked'), 'false');
    await kill.click();
    await expect_patches([{ patch: { kill_switch: true } }]);
    await page.waitForFunction(() => document.querySelector('[aria-label="Kill switch"]')?.getAttribute('aria-checked') === 'true');

    await page.locator('.row', { hasText: 'System proxy' }).click();
    await expect_patches([{ patch: { kill_switch: true } }, { patch: { mode: 'proxy' } }]);

    await page.getByRole('switch', { name: 'Notifications' }).click();
    await page.getByRole('switch', { name: 'Connect at start' }).click();
    await page.getByRole('button', { name: 'Add an app' }).click();
    await page.locator('.row', { hasText: '/usr/games/game' }).waitFor();
    await page.getByRole('button', { name: 'Delete' }).click();
    await page.getByRole('button', { name: 'Light', exact: true }).click();
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'light');
    await page.getByRole('button', { name: 'فارسی' }).click();
    await expect_patches([
      { patch: { kill_switch: true } },
      { patch: { mode: 'proxy' } },
      { patch: { notifications: false } },
      { patch: { auto_connect: true } },
      { patch: { split_apps: ['/usr/games/game'] } },
      { patch: { split_apps: [] } },
      { patch: { theme: 'light' } },
      { patch: { lang: 'fa' } },
    ]);
    await page.waitForFunction(() => document.documentElement.dir === 'rtl' && document.documentElement.lang === 'fa');
    await page.getByRole('heading', { name: 'تنظیمات', level: 1 }).waitFor();
    const labels = (await calls(page, 'set_tray_labels')).at(-1).args.labels;
    assert.deepEqual(labels, ['باز کردن Tuq VPN', 'اتصال', 'قطع اتصال', 'خروج']);
    assert.equal(await page.locator('.row', { hasText: '127.0.0.1:' }).locator('.row-sub').textContent(), '127.0.0.1:23808 (SOCKS5 / HTTP)');

    await page.locator('.row', { hasText: 'پوشهٔ گزارش‌ها' }).click();
    await wait_call(page, 'data_dir');
  });

  assert.deepEqual(errors, []);
  await context.close();
});

test('a link that waited for the page is offered when it loads', async () => {
  const url = `https://${SUB_HOST}/PendingKey1`;
  const { page, context, errors } = await open(`?lang=en&link=${encodeURIComponent(url)}`);
  const dialog = page.getByRole('dialog');
  await dialog.waitFor();
  await dialog.getByText('The app received a Tuq VPN subscription key.').waitFor();
  await dialog.getByText('The current subscription will be replaced.').waitFor();
  assert.equal(await dialog.locator('.url-box').textContent(), url);
  await dialog.getByRole('button', { name: 'Close' }).click();
  await dialog.waitFor({ state: 'detached' });
  assert.deepEqual(errors, []);
  await context.close();
});

test('samples: device limit, connection error, ended and free subscriptions', async () => {
  const { page, context, errors } = await open('?state=limit&lang=en');
  await page.getByText('Device limit reached').waitFor();
  await page.getByText('Remove a device in your cabinet or add devices to your plan.').waitFor();
  assert.equal(await page.locator('.power').count(), 0);
  await page.locator('.sub-card').waitFor();

  await page.goto(base + '?state=error&lang=en');
  await page.locator('.status-second', { hasText: 'Could not start the connection' }).waitFor();
  await page.getByRole('button', { name: 'What can I do?' }).waitFor();

  await page.goto(base + '?state=expired&lang=en');
  await page.locator('.sub-card.card-bad', { hasText: 'Subscription has ended' }).waitFor();
  await page.locator('.sub-card .btn-primary', { hasText: 'Choose a plan' }).waitFor();

  await page.goto(base + '?state=free&lang=en');
  await page.locator('.sub-card', { hasText: 'Tuq Lite — free' }).waitFor();
  await page.locator('.sub-card .btn-primary', { hasText: 'Remove limits' }).waitFor();

  await page.goto(base + '?lang=en');
  await page.locator('.sub-card', { hasText: /Active until \d+ \w+ \d{4}/ }).waitFor();
  await page.locator('.sub-card', { hasText: '23 days left' }).waitFor();
  assert.deepEqual(errors, []);
  await context.close();
});

// Back-end calls the page made through the mock, as compact JSON texts (key order matters).
const api_texts = async (page, path) =>
  (await calls(page))
    .filter((c) => ['api_call', 'api_public', 'api_sign_in'].includes(c.name) && (!path || c.args.path === path))
    .map((c) => JSON.stringify(c));

async function wait_api(page, path, count = 1) {
  await page.waitForFunction(
    ([p, k]) => (window.__tuq_mock_calls ?? []).filter((c) => c.args?.path === p).length >= k,
    [path, count],
  );
  return (await api_texts(page, path))[count - 1];
}

// The clipboard outlives a browser context; a key left there would open the link dialog.
async function empty_clipboard() {
  const { page, context } = await open('?lang=en');
  await set_clipboard(page, '');
  await context.close();
}

test('account: sign-in form, account and devices, free trial, another key, removal, sign-out', async (t) => {
  await empty_clipboard();
  const { page, context, errors } = await open('?state=welcome&lang=en');
  const toast = page.locator('.toast');

  await t.test('without an account: no subscription, the sign-in form, and its own checks', async () => {
    await page.getByRole('button', { name: 'Sign in to Tuq account' }).click();
    await page.getByRole('heading', { name: 'Account', level: 1 }).waitFor();
    await page.getByText('There is no subscription on this computer yet').waitFor();
    await page.getByRole('heading', { name: 'Sign in', level: 2 }).waitFor();
    assert.equal(await page.getByLabel('E-mail').getAttribute('autocomplete'), 'username');
    assert.equal(await page.getByLabel('Password').getAttribute('type'), 'password');
    await page.getByLabel('E-mail').fill('user.example.com');
    await page.getByLabel('Password').fill('secret');
    await page.getByRole('button', { name: 'Sign in', exact: true }).click();
    await page.locator('.toast-bad', { hasText: 'Check the e-mail' }).waitFor();
    await page.getByLabel('E-mail').fill('  user@example.com ');
    await page.getByLabel('Password').fill('');
    await page.getByRole('button', { name: 'Sign in', exact: true }).click();
    await page.locator('.toast-bad', { hasText: 'Wrong e-mail or password' }).waitFor();
    assert.deepEqual(await calls(page, 'api_sign_in'), [], 'nothing is sent before the checks pass');
    assert.deepEqual(await api_texts(page), [], 'signed out, the screen asks the back end nothing');
    assert.equal(await page.getByRole('button', { name: 'Sign out' }).count(), 0);
  });

  await t.test('signing in shows the account, its balance and devices', async () => {
    await page.getByLabel('Password').fill('pw 1');
    await page.getByRole('button', { name: 'Sign in', exact: true }).click();
    assert.equal(
      await wait_api(page, 'auth/password'),
      '{"name":"api_sign_in","args":{"path":"auth/password","body":{"email":"user@example.com","password":"pw 1"}}}',
    );
    await page.locator('.row', { hasText: 'user@example.com' }).getByText('Balance: 149 ₽').waitFor();
    await page.locator('.row', { hasText: 'Devices' }).getByText('3 of 3').waitFor();
    await page.locator('.device-row', { hasText: 'ThinkPad X1 Carbon' }).getByText('linux, this device').waitFor();
    assert.equal(await page.locator('.device-row', { hasText: 'ThinkPad X1 Carbon' }).getByRole('button').count(), 0);
    assert.equal(await page.locator('.device-row', { hasText: 'Pixel 8' }).getByRole('button', { name: 'Unlink' }).count(), 1);
    assert.equal(await wait_api(page, 'me'), '{"name":"api_call","args":{"method":"GET","path":"me"}}');
    assert.equal(await wait_api(page, 'me/devices'), '{"name":"api_call","args":{"method":"GET","path":"me/devices"}}');
    assert.deepEqual(await calls(page, 'add_subscription'), [], 'an account without a subscription URL imports nothing');
    assert.equal(await page.locator('.row', { hasText: 'Support' }).locator('.row-sub').textContent(), '@TuqSupport');
  });

  await t.test('the free trial adds its subscription and opens the home screen', async () => {
    await page.getByRole('button', { name: 'Try it free for 3 days' }).click();
    assert.equal(await wait_api(page, 'me/trial'), '{"name":"api_call","args":{"method":"POST","path":"me/trial","body":{}}}');
    const added = await wait_call(page, 'add_subscription');
    assert.match(added.args.input, new RegExp(`^https://${SUB_HOST.replace(/\./g, '\\.')}/trial\\d{6}$`));
    await page.locator('.power').waitFor();
  });

  await t.test('with a subscription: key, refresh, devices; a device is unlinked', async () => {
    await page.locator('.tabs').getByRole('button', { name: 'Account' }).click();
    const key = page.locator('.row', { hasText: 'Subscription key' });
    assert.match(await key.locator('.row-sub').textContent(), new RegExp(`^${SUB_HOST.replace(/\./g, '\\.')}/trial\\d{6}$`));
    await key.getByRole('button', { name: 'Copy' }).click();
    await toast.filter({ hasText: 'Copied' }).waitFor();
    assert.match(await page.evaluate(() => navigator.clipboard.readText()), /^https:\/\//);
    await page.locator('.row', { hasText: 'Updated just now' }).waitFor();
    await page.getByRole('button', { name: 'Update' }).click();
    assert.deepEqual((await wait_call(page, 'refresh_subscription')).args, {});
    await page.locator('.device-row', { hasText: 'Pixel 8' }).getByRole('button', { name: 'Unlink' }).click();
    assert.equal(
      await wait_api(page, 'me/devices/delete'),
      '{"name":"api_call","args":{"method":"POST","path":"me/devices/delete","body":{"hwid":"7c1e9a0b2d4f6a8c0e2b4d6f8a0c2e4b"}}}',
    );
    await page.locator('.device-row', { hasText: 'Pixel 8' }).waitFor({ state: 'detached' });
    assert.equal((await calls(page, 'refresh_subscription')).length, 1, 'a subscription with servers is not refreshed');
  });

  await t.test('another key: a bad one keeps the sheet open, a good one replaces the subscription', async () => {
    await page.locator('.row', { hasText: 'Use another key' }).click();
    const sheet = page.getByRole('dialog', { name: 'Subscription key' });
    await sheet.getByText('The current subscription will be replaced.').waitFor();
    await sheet.getByLabel('Subscription key').fill('nothing here');
    await sheet.getByRole('button', { name: 'Add', exact: true }).click();
    await page.locator('.toast-bad', { hasText: 'This is not a Tuq VPN subscription key' }).waitFor();
    assert.equal(await sheet.count(), 1);
    await sheet.getByLabel('Subscription key').fill(`https://${SUB_HOST}/OtherKey42`);
    await sheet.getByRole('button', { name: 'Add', exact: true }).click();
    await sheet.waitFor({ state: 'detached' });
    await page.locator('.power').waitFor();
  });

  await t.test('removal asks first; then the subscription is gone', async () => {
    // Without a subscription the page looks for a key in the clipboard: leave none there.
    await set_clipboard(page, 'nothing');
    await page.locator('.tabs').getByRole('button', { name: 'Account' }).click();
    await page.locator('.row', { hasText: 'Remove subscription' }).click();
    const sheet = page.getByRole('dialog', { name: 'Remove subscription' });
    await sheet.getByRole('button', { name: 'Cancel' }).click();
    await sheet.waitFor({ state: 'detached' });
    assert.deepEqual(await calls(page, 'remove_subscription'), []);
    await page.locator('.row', { hasText: 'Remove subscription' }).click();
    await sheet.getByRole('button', { name: 'Delete' }).click();
    await sheet.waitFor({ state: 'detached' });
    await wait_call(page, 'remove_subscription');
    await page.getByText('There is no subscription on this computer yet').waitFor();
    assert.equal(await page.locator('.row', { hasText: 'Remove subscription' }).count(), 0);
  });

  await t.test('sign-out brings the form back', async () => {
    await page.getByRole('button', { name: 'Sign out' }).click();
    assert.deepEqual((await wait_call(page, 'api_sign_out')).args, {});
    await page.getByRole('heading', { name: 'Sign in', level: 2 }).waitFor();
    assert.equal(await page.locator('.device-row').count(), 0);
  });

  assert.deepEqual(errors, []);
  await context.close();
});

test('account: a blocked account shows the alert, not a toast', async () => {
  const { page, context, errors } = await open('?lang=en&signed=1&blocked=1');
  await page.locator('.tabs').getByRole('button', { name: 'Account' }).click();
  const alert = page.getByRole('alert');
  await alert.getByText('This account is blocked. Write to support.').waitFor();
  await alert.getByRole('button', { name: 'Support' }).waitFor();
  assert.equal(await page.locator('.toast').count(), 0);
  assert.equal(await page.locator('.device-row').count(), 0);
  assert.deepEqual(errors, []);
  await context.close();
});

test('facts: a frozen subscription shows the frozen card, reports it and is unfrozen', async (t) => {
  const { page, context, errors } = await open('?state=frozen&lang=en');
  const card = page.locator('.frozen-card');

  await t.test('the public status and the renewal path give the frozen days', async () => {
    await card.getByText('Subscription frozen').waitFor();
    await card.getByText('12 days in reserve, the count starts when you unfreeze it. The VPN is off now').waitFor();
    assert.equal(await wait_api(page, 'sub/Zk3pQ9vL2xYwT7'), '{"name":"api_public","args":{"method":"GET","path":"sub/Zk3pQ9vL2xYwT7"}}');
    await wait_api(page, 'sub/Zk3pQ9vL2xYwT7/renew');
    assert.deepEqual((await wait_call(page, 'set_frozen')).args, { frozen: true });
    await page.getByRole('button', { name: 'Connect', exact: true }).click();
    await page.locator('.toast-bad', { hasText: 'The subscription is frozen — unfreeze it on the main screen first' }).waitFor();
  });

  await t.test('signed out, unfreezing asks to sign in', async () => {
    await card.getByRole('button', { name: 'Unfreeze' }).click();
    await page.locator('.toast-ok', { hasText: 'Sign in to your Tuq account to unfreeze the subscription' }).waitFor();
    await page.getByRole('heading', { name: 'Account', level: 1 }).waitFor();
    assert.equal((await api_texts(page, 'me/unfreeze')).length, 0);
  });

  await t.test('signed in, the account is checked, then unfrozen and the facts load again', async () => {
    await page.getByLabel('E-mail').fill('user@example.com');
    await page.getByLabel('Password').fill('pw');
    await page.getByRole('button', { name: 'Sign in', exact: true }).click();
    await page.locator('.row', { hasText: 'user@example.com' }).waitFor();
    await card.getByRole('button', { name: 'Unfreeze' }).focus();
    await page.keyboard.press('Enter');
    assert.equal(await wait_api(page, 'me/unfreeze'), '{"name":"api_call","args":{"method":"POST","path":"me/unfreeze","body":{}}}');
    await page.locator('.toast', { hasText: 'Subscription unfrozen — the VPN works again' }).waitFor();
    await card.waitFor({ state: 'detached' });
    await page.locator('.sub-card', { hasText: 'Tuq Premium' }).waitFor();
    assert.ok(await focused(page.locator('.sub-card .btn')), 'the card\'s button (it only opens the plans) takes the place of "Unfreeze"');
    await page.waitForFunction(() => window.__tuq_mock_calls.filter((c) => c.name === 'set_frozen').at(-1).args.frozen === false);
  });

  assert.deepEqual(errors, []);
  await context.close();
});

// The buy sheet's plans: a single choice of toggle buttons.
const plans = (sheet) => sheet.getByRole('group', { name: 'Choose a plan' });

test('buy sheet: plan, term, devices and method, then the payment page and polling to success', async (t) => {
  const { page, context, errors } = await open('?lang=en&signed=1', { clock: true });
  await context.route('https://pay.example.invalid/**', (route) => route.fulfill({ contentType: 'text/plain', body: 'payment page' }));
  const sheet = page.getByRole('dialog', { name: 'Choose a plan' });

  await t.test('opens from the subscription card with the account\'s plan and devices', async () => {
    await page.locator('.sub-card').getByRole('button', { name: 'Renew' }).click();
    await plans(sheet).getByRole('button', { name: /Standard/ }).waitFor();
    assert.equal(await wait_api(page, 'tariffs?plans=1'), '{"name":"api_call","args":{"method":"GET","path":"tariffs?plans=1"}}');
    assert.equal(await plans(sheet).getByRole('button', { pressed: true }).textContent(), 'Standard$2.99 a monthRecommended');
    assert.deepEqual(await plans(sheet).getByRole('button').allTextContents(), [
      'Start$1.99 a month',
      'Standard$2.99 a monthRecommended',
      'Family$4.49 a month',
    ]);
    assert.equal(await sheet.locator('.stepper-value').textContent(), '3');
    assert.deepEqual(await sheet.locator('.buy-features li').allTextContents(), [
      'All servers and countries',
      'Up to 3 devices',
      '10 GB a month for mobile internet',
    ]);
    // English: no card payments; signed in: the balance.
    assert.deepEqual(await sheet.getByRole('group', { name: 'Payment method' }).locator('.row-title').allTextContents(), [
      'CryptoBot',
      'From the balance',
      'USDT (TRC20)',
      'USDT (TON)',
    ]);
    assert.equal(await sheet.locator('.buy-pay').textContent(), 'Pay $2.99');
  });

  await t.test('choosing the plan, term, devices and method changes the price', async () => {
    await plans(sheet).getByRole('button', { name: /Family/ }).click();
    await sheet.getByRole('button', { name: /^12 months\s*−25%$/ }).click();
    await sheet.getByText('Three months free compared with paying monthly').waitFor();
    await sheet.getByRole('button', { name: /^3 months\s*−5%$/ }).click();
    assert.equal(await sheet.getByText('Three months free compared with paying monthly').count(), 0);
    assert.equal(await sheet.locator('.stepper-value').textContent(), '5');
    assert.ok(await sheet.getByRole('button', { name: 'Fewer devices' }).isDisabled());
    await sheet.getByRole('button', { name: 'More devices' }).click();
    assert.equal(await sheet.locator('.stepper-value').textContent(), '7');
    assert.ok(await sheet.getByRole('button', { name: 'More devices' }).isDisabled());
    await sheet.getByRole('button', { name: 'USDT (TON)' }).click();
    await sheet.getByRole('button', { name: 'CryptoBot' }).click();
    assert.equal(await sheet.getByRole('group', { name: 'Payment method' }).getByRole('button', { pressed: true }).textContent(), 'CryptoBot');
    assert.equal(await sheet.locator('.buy-pay').textContent(), 'Pay $16.64');
  });

  await t.test('paying opens the payment page and polls until the money arrives', async () => {
    const popup = context.waitForEvent('page');
    await sheet.locator('.buy-pay').click();
    assert.equal(
      await wait_api(page, 'payments'),
      '{"name":"api_call","args":{"method":"POST","path":"payments","body":{"tariff":"family_90","provider":"cryptobot","devices":7,"client":"linux"}}}',
    );
    assert.equal((await popup).url(), 'https://pay.example.invalid/pay_1');
    await sheet.getByText('Waiting for the payment… The payment page is open in your browser.').waitFor();
    await sheet.getByRole('button', { name: 'Open the payment page again' }).waitFor();
    for (let look = 1; look <= 3; look++) {
      await page.clock.fastForward(4000);
      assert.equal(await wait_api(page, 'payments/pay_1', look), '{"name":"api_call","args":{"method":"GET","path":"payments/pay_1"}}');
    }
    await sheet.getByText('Paid. The subscription is updated.').waitFor();
    await wait_call(page, 'refresh_subscription');
    await sheet.getByRole('button', { name: 'OK' }).click();
    await sheet.waitFor({ state: 'detached' });
  });

  await t.test('a closed sheet stops polling', async () => {
    await page.locator('.sub-card').getByRole('button', { name: 'Renew' }).click();
    await sheet.getByRole('button', { name: 'CryptoBot' }).click();
    await sheet.locator('.buy-pay').click();
    await sheet.getByText('Waiting for the payment… The payment page is open in your browser.').waitFor();
    await sheet.getByRole('button', { name: 'Close' }).click();
    await sheet.waitFor({ state: 'detached' });
    for (let i = 0; i < 3; i++) await page.clock.fastForward(4000);
    await page.waitForTimeout(300);
    assert.equal((await api_texts(page, 'payments/pay_2')).length, 0);
  });

  assert.deepEqual(errors, []);
  await context.close();
});

test('buy sheet: a failing provider gives way to the next; crypto invoice; money sent to the balance', async (t) => {
  await t.test('a provider error moves the choice on and drops the provider', async () => {
    const { page, context, errors } = await open('?lang=en&signed=1&payerr=1&discount=10');
    const sheet = page.getByRole('dialog', { name: 'Choose a plan' });
    await page.locator('.sub-card').getByRole('button', { name: 'Renew' }).click();
    await sheet.getByText('Your discount: 10%').waitFor();
    assert.equal(await plans(sheet).getByRole('button', { pressed: true }).textContent(), 'Standard$2.69 a monthRecommended');
    assert.equal(await sheet.locator('.buy-pay').textContent(), 'Pay $2.69$2.99 (−10%)');
    await sheet.locator('.buy-pay').click();
    await page.locator('.toast-bad', { hasText: 'This payment method is unavailable now. Choose another one.' }).waitFor();
    await page.waitForFunction(() => document.querySelector('[role="group"] [aria-pressed="true"] .row-title')?.textContent === 'From the balance');
    assert.deepEqual(await sheet.getByRole('group', { name: 'Payment method' }).locator('.row-title').allTextContents(), ['From the balance', 'USDT (TRC20)', 'USDT (TON)']);
    assert.deepEqual(errors, []);
    await context.close();
  });

  await t.test('USDT: the invoice, copying, manual checks until it is credited', async () => {
    const { page, context, errors } = await open('?lang=en&signed=1');
    const sheet = page.getByRole('dialog', { name: 'Choose a plan' });
    await page.locator('.sub-card').getByRole('button', { name: 'Renew' }).click();
    await sheet.getByRole('button', { name: 'USDT (TRC20)' }).click();
    await sheet.locator('.buy-pay').click();
    await sheet.getByRole('heading', { name: 'USDT transfer on TRC20' }).waitFor();
    assert.equal(await sheet.locator('.usdt-amount b').textContent(), '2.99 USDT');
    await sheet.getByText('Send exactly this sum, only on the TRC20 network. A different sum or network will not be found.').waitFor();
    await sheet.getByText(/^Pay before \d+ \w+(,| at)? \d\d:\d\d$/).waitFor();
    await sheet.getByRole('button', { name: 'Copy address' }).click();
    await page.locator('.toast', { hasText: 'Copied' }).waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'TQn9Y2khEsLJW1ChVWFMSMeRDow5KcbLSE');
    const check = sheet.getByRole('button', { name: 'I have paid, check' });
    await check.click();
    await sheet.getByText('The transfer is not found yet. It usually takes a few minutes; the app will check again by itself.').waitFor();
    await check.click();
    await wait_api(page, 'payments/pay_1', 2);
    await check.click();
    await sheet.getByText('Paid. The subscription is updated.').waitFor();
    assert.deepEqual(errors, []);
    await context.close();
  });

  await t.test('not signed in, in Russian: the renewal catalogue, card payment, money back to the balance', async () => {
    const { page, context, errors } = await open('?lang=ru&pay=part');
    const sheet = page.getByRole('dialog', { name: 'Выбор тарифа' });
    await page.locator('.sub-card').getByRole('button', { name: 'Продлить' }).click();
    await sheet.locator('.buy-plans').getByRole('button', { pressed: true }).waitFor();
    assert.equal(
      await wait_api(page, 'sub/Zk3pQ9vL2xYwT7/renew'),
      '{"name":"api_public","args":{"method":"GET","path":"sub/Zk3pQ9vL2xYwT7/renew"}}',
    );
    assert.equal((await api_texts(page, 'tariffs?plans=1')).length, 0);
    assert.deepEqual(await sheet.getByRole('group', { name: 'Способ оплаты' }).locator('.row-title').allTextContents(), [
      'Карта или СБП',
      'КриптоБот',
      'Хелекет',
      'USDT (сеть TRC20)',
      'USDT (сеть TON)',
    ]);
    assert.match(await sheet.locator('.buy-pay').textContent(), /^Оплатить 249 ₽$/);
    await sheet.locator('.buy-pay').click();
    assert.equal(
      await wait_api(page, 'sub/Zk3pQ9vL2xYwT7/payments'),
      '{"name":"api_public","args":{"method":"POST","path":"sub/Zk3pQ9vL2xYwT7/payments","body":{"tariff":"standard_30","provider":"yookassa","devices":3}}}',
    );
    await wait_api(page, 'sub/Zk3pQ9vL2xYwT7/payments/pay_1');
    await sheet.getByText(/Платёж получен, но на балансе уже не было нужной суммы/).waitFor();
    assert.match(await sheet.locator('.buy-end p').textContent(), /149 ₽/);
    await sheet.getByRole('button', { name: 'Личный кабинет' }).waitFor();
    await wait_call(page, 'refresh_subscription');
    assert.deepEqual(errors, []);
    await context.close();
  });
});

test('screenshots of the account screen and the buy sheet in every language and theme', async () => {
  for (const lang of LANGS) {
    for (const theme of THEMES) {
      // Tall enough for the whole screen, which otherwise scrolls inside the window.
      const { page, context, errors } = await open(`?lang=${lang}&theme=${theme}&signed=1&discount=10`, {
        viewport: { width: 420, height: 1300 },
      });
      await page.locator('.tab').nth(2).click();
      await page.locator('.device-row').first().waitFor();
      await page.evaluate(() => document.fonts.ready);
      await page.screenshot({ path: join(RESULTS, `account-${lang}-${theme}.png`) });
      await page.locator('.sub-card .btn').click();
      await page.locator('.buy-plan').first().waitFor();
      await page.evaluate(() => document.fonts.ready);
      await page.screenshot({ path: join(RESULTS, `buy-${lang}-${theme}.png`) });
      await page.goto(base + `?lang=${lang}&theme=${theme}`);
      await page.locator('.tab').nth(2).click();
      await page.locator('.signin').waitFor();
      await page.evaluate(() => document.fonts.ready);
      await page.screenshot({ path: join(RESULTS, `signin-${lang}-${theme}.png`) });
      await page.goto(base + `?lang=${lang}&theme=${theme}&state=frozen`);
      await page.locator('.frozen-card').waitFor();
      await page.evaluate(() => document.fonts.ready);
      await page.screenshot({ path: join(RESULTS, `frozen-${lang}-${theme}.png`) });
      assert.deepEqual(errors, []);
      await context.close();
    }
  }
});

test('screenshots of home, servers, settings and welcome in every language and theme', async () => {
  for (const lang of LANGS) {
    for (const theme of THEMES) {
      const { page, context, errors } = await open(`?state=connected&lang=${lang}&theme=${theme}`);
      await page.locator('.power').waitFor();
      assert.equal(await page.evaluate(() => document.documentElement.dir), lang === 'fa' ? 'rtl' : 'ltr');
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), theme);
      await page.waitForFunction(() => /[1-9\u06f1-\u06f9]/.test(document.querySelector('.stat-speed')?.textContent ?? ''));
      await page.evaluate(() => document.fonts.ready);
      await page.screenshot({ path: join(RESULTS, `home-${lang}-${theme}.png`) });
      await page.locator('.tab').nth(1).click();
      await page.locator('.group-head').first().waitFor();
      await page.evaluate(() => document.fonts.ready);
      await page.screenshot({ path: join(RESULTS, `servers-${lang}-${theme}.png`) });
      await page.locator('.tab').nth(3).click();
      await page.locator('.section-head').first().waitFor();
      // The screen scrolls inside the window: a tall window shows all of it.
      await page.setViewportSize({ width: 420, height: 1800 });
      await page.screenshot({ path: join(RESULTS, `settings-${lang}-${theme}.png`) });
      await page.setViewportSize({ width: 420, height: 760 });
      await page.goto(base + `?state=welcome&lang=${lang}&theme=${theme}`);
      await page.locator('.welcome').waitFor();
      await page.evaluate(() => document.fonts.ready);
      await page.screenshot({ path: join(RESULTS, `welcome-${lang}-${theme}.png`) });
      assert.deepEqual(errors, []);
      await context.close();
    }
  }
});

const help_sheet = (page) => page.locator('.help-sheet');
const article_titles = (page) => help_sheet(page).locator('.th-item-title').allTextContents();

test('help centre: list, search, article, feedback, topics and the way back', async (t) => {
  const { page, context, errors } = await open('?lang=en');
  const sheet = help_sheet(page);

  await t.test('settings opens it on the list, built-in copy, Linux articles first', async () => {
    await page.locator('.tabs').getByRole('button', { name: 'Settings' }).click();
    await page.locator('.row', { hasText: /^Help$/ }).click();
    await page.getByRole('dialog', { name: 'Help' }).waitFor();
    await sheet.getByRole('heading', { name: 'Help', level: 2 }).waitFor();
    await sheet.getByText('Answers to common questions. Updated together with prices and apps.').waitFor();
    assert.equal(await page.evaluate(() => location.hash), '');
    assert.equal(await sheet.locator('.tuq-help').getAttribute('lang'), 'en');
    assert.equal(await sheet.locator('.tuq-help').getAttribute('dir'), 'ltr');
    assert.deepEqual(await sheet.locator('.th-quick .th-pill').allTextContents(), [
      'Won’t connect',
      'How to connect',
      'How to pay',
      'Paid, not renewed',
      'Not enough devices',
      'No e-mail code',
      'Paying from abroad',
      'Happ not in App Store',
    ]);
    assert.deepEqual(await sheet.locator('.th-topic').allTextContents(), [
      'All',
      'Getting started',
      'Connecting',
      "If it doesn't work",
      'Payment',
      'Plans and subscription',
      'Account and security',
      'Partners and gifts',
    ]);
    assert.equal(await sheet.locator('.th-topic.th-on').textContent(), 'All');
    const titles = await article_titles(page);
    assert.equal(titles.length, 26);
    assert.equal(titles[0], 'Connecting on Linux or macOS', 'the articles for this platform come first');
    assert.equal(titles[1], 'What Tuq VPN is');
    assert.equal(await sheet.locator('.th-count').textContent(), '');
    assert.equal(await sheet.getByLabel('Describe what happened').getAttribute('placeholder'), 'Describe what happened');
  });

  await t.test('a topic chip shows its articles', async () => {
    await sheet.getByRole('button', { name: 'Payment', exact: true }).click();
    assert.deepEqual(await article_titles(page), [
      'How to pay',
      'Paying with USDT',
      'Paying from abroad',
      'Paid, but the subscription was not renewed',
    ]);
    assert.equal(await sheet.locator('.th-topic.th-on').textContent(), 'Payment');
  });

  await t.test('typing searches after a pause, marks the terms and keeps the field', async () => {
    const field = sheet.getByLabel('Describe what happened');
    await field.click();
    await field.pressSequentially('paid not renewed');
    await sheet.locator('.th-count', { hasText: /^Found: \d+$/ }).waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.classList.contains('th-search')), true);
    assert.equal(await field.evaluate((el) => el.selectionStart), 'paid not renewed'.length);
    assert.equal((await article_titles(page))[0], 'Paid, but the subscription was not renewed');
    assert.deepEqual(await sheet.locator('.th-item').first().locator('mark').allTextContents(), ['Paid', 'renewed']);
    assert.equal(await sheet.locator('.th-topics').count(), 0, 'no topic chips while searching');
  });

  await t.test('a query without results says so', async () => {
    const field = sheet.getByLabel('Describe what happened');
    await field.fill('zzqx');
    await sheet.getByText('Nothing found').waitFor();
    await sheet.getByText('Try other words or write to us — we reply in the same chat.').waitFor();
    assert.equal(await sheet.locator('.th-count').textContent(), 'Found: 0');
    await field.fill('how to');
    await sheet.getByText('Nothing found').waitFor();
  });

  await t.test('an entry opens the article; a vote is thanked', async () => {
    const field = sheet.getByLabel('Describe what happened');
    await field.fill('telegram');
    await sheet.locator('.th-item', { hasText: 'Telegram through the VPN' }).waitFor();
    await sheet.locator('.th-item', { hasText: 'Telegram through the VPN' }).click();
    await sheet.getByRole('heading', { name: 'Telegram through the VPN' }).waitFor();
    assert.equal(await page.evaluate(() => location.hash), '#help/tg-proxy');
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Telegram through the VPN');
    await sheet.getByText(/^Updated: June 11, 2026$/).waitFor();
    await sheet.getByText('127.0.0.1:23808', { exact: false }).first().waitFor();
    await sheet.getByText('Did this help?').waitFor();
    await sheet.getByRole('button', { name: 'Yes' }).click();
    await sheet.getByText('Thanks for the feedback.').waitFor();
    assert.equal(await sheet.getByRole('button', { name: 'Yes' }).count(), 0);
    await sheet.getByText('No answer here?').waitFor();
    assert.equal(await sheet.getByRole('link', { name: 'Write to support' }).getAttribute('href'), SUPPORT_CHAT);
  });

  await t.test('the back button returns to the list with the query', async () => {
    await sheet.getByRole('button', { name: /All questions/ }).click();
    await sheet.locator('.th-list').waitFor();
    assert.equal(await page.evaluate(() => location.hash), '');
    assert.equal(await sheet.getByLabel('Describe what happened').inputValue(), 'telegram');
    await sheet.locator('.th-item', { hasText: 'Telegram through the VPN' }).click();
    await sheet.getByText('Thanks for the feedback.').waitFor();
    await page.goBack();
    await sheet.locator('.th-list').waitFor();
  });

  await t.test('links between articles and a missing article', async () => {
    await sheet.getByLabel('Describe what happened').fill('');
    await sheet.locator('.th-quick').getByText('Won’t connect').click();
    await sheet.getByRole('heading', { name: 'The VPN does not connect or sites do not open' }).waitFor();
    await sheet.locator('.th-body').getByRole('link', { name: 'device limit' }).click();
    await sheet.getByRole('heading', { name: 'Device limit reached' }).waitFor();
    assert.equal(await page.evaluate(() => location.hash), '#help/devices-limit');
    await page.evaluate(() => (location.hash = 'help/no-such-article'));
    await sheet.locator('.th-list').waitFor();
    await page.waitForFunction(() => location.hash === '');
  });

  await t.test('closing clears the hash', async () => {
    await sheet.locator('.th-item').first().click();
    await sheet.locator('.th-article').waitFor();
    await page.getByRole('dialog').getByRole('button', { name: 'Close' }).click();
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => location.hash), '');
  });

  await t.test('the widget is published on the page', async () => {
    const found = await page.evaluate(() => {
      const { TuqHelp } = window;
      const data = { articles: [{ id: 'x', topic: 't', platforms: ['all'], en: { title: 'Router <b>', kw: [], html: '', text: '' } }] };
      const idx = TuqHelp.index(data, 'en');
      return [Object.keys(TuqHelp), TuqHelp.norm('Ёж!'), TuqHelp.search(idx, 'router', null).map((a) => a.id)];
    });
    assert.deepEqual(found, [['mount', 'search', 'index', 'norm'], 'еж', ['x']]);
  });

  await t.test('mounted by itself it reports what the reader does and cleans up after itself', async () => {
    const result = await page.evaluate(async () => {
      const { TuqHelp } = window;
      const tick = (ms) => new Promise((r) => setTimeout(r, ms));
      const events = [];
      const body = (title) => ({ title, kw: [], html: '<p>Текст</p>', text: 'текст' });
      const data = {
        topics: [{ id: 't', name: { ru: 'Тема' } }],
        articles: [
          { id: 'a1', topic: 't', order: 1, platforms: ['all'], updated: '2026-02-03', facts: [], ru: body('Первая статья') },
          { id: 'a2', topic: 't', order: 2, platforms: ['tv'], updated: '', facts: [], ru: body('Вторая статья') },
        ],
      };
      const div = document.createElement('div');
      document.body.appendChild(div);
      // The host keeps links from leaving the page, as the sheet does.
      div.addEventListener('click', (e) => e.preventDefault(), true);
      const w = TuqHelp.mount(div, {
        lang: 'xx',
        data,
        platform: 'tv',
        supportUrl: 'https://help.example.invalid/chat?a=1&b="2"',
        onEvent: (name, details) => {
          events.push([name, details]);
          throw new Error('the host failed');
        },
      });
      const shape = [div.className, div.lang, div.dir, [...div.querySelectorAll('.th-item-title')].map((e) => e.textContent)];
      const input = div.querySelector('input');
      input.value = 'zzzz';
      input.dispatchEvent(new Event('input'));
      await tick(200);
      location.hash = 'help/a1';
      await tick(100);
      const date = div.querySelector('.th-updated')?.textContent;
      div.querySelector('[data-vote="no"]').click();
      div.querySelector('.th-contact-btn').click();
      const contact = div.querySelector('.th-contact-btn').getAttribute('href');
      const searched = w.search('вторая').map((a) => a.id);
      w.destroy();
      w.destroy();
      location.hash = 'help/a2';
      await tick(100);
      history.replaceState(null, '', location.pathname + location.search);
      const after = [div.className, div.childNodes.length, events.length];
      div.remove();

      const failing = document.createElement('div');
      document.body.appendChild(failing);
      const w2 = TuqHelp.mount(failing, { lang: 'en', src: '/no-such-help.json' });
      await tick(500);
      const fallback = [failing.querySelector('.th-title')?.textContent, !!failing.querySelector('.th-contact'), !!failing.querySelector('input')];
      w2.destroy();
      failing.remove();
      return { shape, date, events, contact, searched, after, fallback };
    });
    assert.deepEqual(result.shape, ['tuq-help', 'ru', 'ltr', ['Вторая статья', 'Первая статья']]);
    assert.equal(result.date, 'Обновлено: 3 февраля 2026');
    assert.deepEqual(result.events, [
      ['search_empty', { q: 'zzzz', lang: 'ru' }],
      ['open', { id: 'a1', lang: 'ru', q: 'zzzz' }],
      ['not_helpful', { id: 'a1', lang: 'ru' }],
      ['contact', { id: 'a1', q: 'zzzz', lang: 'ru' }],
    ]);
    assert.equal(result.contact, 'https://help.example.invalid/chat?a=1&b="2"');
    assert.deepEqual(result.searched, ['a2']);
    assert.deepEqual(result.after, ['', 0, 4]);
    assert.deepEqual(result.fallback, ['Help', true, false]);
  });

  assert.deepEqual(errors, []);
  await context.close();
});

test('help centre: a connection error opens it on "not-working"; Persian is right to left', async () => {
  const { page, context, errors } = await open('?state=error&lang=en');
  await page.getByRole('button', { name: 'What can I do?' }).click();
  await help_sheet(page).getByRole('heading', { name: 'The VPN does not connect or sites do not open' }).waitFor();
  assert.equal(await page.evaluate(() => location.hash), '#help/not-working');
  // Back from an article opened directly goes to the list.
  await help_sheet(page).getByRole('button', { name: /All questions/ }).click();
  await help_sheet(page).locator('.th-list').waitFor();

  await page.goto(base + '?state=error&lang=fa');
  await page.locator('.link-btn').click();
  const widget = help_sheet(page).locator('.tuq-help');
  await widget.locator('.th-article').waitFor();
  assert.equal(await widget.getAttribute('dir'), 'rtl');
  assert.equal(await widget.locator('.th-back span').textContent(), '→');
  assert.match(await widget.locator('.th-updated').textContent(), /^به‌روزرسانی: ۱۸ دسامبر ۲۰۲۶$/);
  await widget.locator('.th-back').click();
  await widget.getByLabel('بنویسید چه اتفاقی افتاده').fill('پرداخت');
  await widget.locator('.th-count', { hasText: /^[۰-۹]+ نتیجه$/ }).waitFor();
  assert.deepEqual(errors, []);
  await context.close();
});

test('help centre: the service document is used when a host answers with articles', async () => {
  const { page, context, errors } = await open('?lang=en');
  const served = [];
  const doc = (title, html) => ({
    generated: '2026-12-20T00:00:00Z',
    data_at: { tariffs: '', metrics: '', releases: '' },
    langs: ['en'],
    topics: [{ id: 'news', name: { en: 'News' } }],
    articles: [
      { id: 'incident-dec', topic: 'news', order: 1, platforms: ['all'], updated: '2026-12-20', facts: [], en: { title, kw: ['outage'], html, text: 'outage' } },
    ],
  });
  const answer = (body) => (route) => {
    served.push(route.request().url());
    route.fulfill({ status: 200, contentType: 'application/json', headers: { 'access-control-allow-origin': '*' }, body: JSON.stringify(body) });
  };
  await context.route(`https://${WEB_HOST}/help/help.json`, answer({ ...doc('x', ''), articles: [] }));
  await context.route(
    `https://${WEB_ORIGIN_HOST}/help/help.json`,
    answer(
      doc(
        'Servers in Finland are <slow>',
        '<p onclick="window.__bad=1">Work is under way.<script>window.__bad=2</script><img src="x" onerror="window.__bad=3"></p><p><a href="javascript:window.__bad=4">details</a> <a href="#about">about</a></p>',
      ),
    ),
  );
  await page.locator('.tabs').getByRole('button', { name: 'Settings' }).click();
  await page.locator('.row', { hasText: /^Help$/ }).click();
  const sheet = help_sheet(page);
  await sheet.locator('.th-item', { hasText: 'Servers in Finland are <slow>' }).waitFor();
  assert.deepEqual(
    served,
    [`https://${WEB_HOST}/help/help.json`, `https://${WEB_ORIGIN_HOST}/help/help.json`],
  );
  assert.equal(await sheet.locator('.th-quick').count(), 0, 'no quick links without their articles');
  await sheet.locator('.th-item').click();
  await sheet.getByText('Work is under way.').waitFor();
  assert.equal(await sheet.locator('.th-body').innerHTML(), '<p>Work is under way.</p><p><a>details</a> <a href="#help/about">about</a></p>');
  await sheet.locator('.th-body a', { hasText: 'details' }).click();
  await page.waitForTimeout(200);
  assert.equal(await page.evaluate(() => window.__bad), undefined);
  await sheet.getByRole('button', { name: 'Yes' }).waitFor();
  assert.deepEqual(errors, []);
  await context.close();
});

test('update banner outside the shell: upd, postponing, settings row, install does nothing', async (t) => {
  const { page, context, errors } = await open('?lang=en&upd=9.9.9', { clock: true });
  const banner = page.locator('.update-banner');
  const dot = page.locator('.tab-dot');

  await t.test('nothing before 15 s; then the banner, the dot and the row', async () => {
    await page.clock.fastForward(14_000);
    await page.waitForTimeout(200);
    assert.equal(await banner.count(), 0);
    await page.clock.fastForward(1_500);
    await banner.waitFor();
    await banner.getByText('Version 9.9.9 is available').waitFor();
    assert.equal(await banner.locator('.update-note').count(), 0, 'nothing under the version while disconnected');
    assert.equal(await dot.getAttribute('aria-label'), 'Version 9.9.9 is available');
    await page.locator('.tabs').getByRole('button', { name: 'Settings' }).click();
    const row = page.locator('.update-row');
    await row.getByText('Version 2.0.0').waitFor();
    assert.equal(await row.locator('.row-sub').textContent(), 'Update to 9.9.9');
    await row.getByRole('button', { name: 'Update to 9.9.9' }).waitFor();
  });

  await t.test('"Later" hides it for 24 hours, also after a reload and a six-hourly check', async () => {
    const before = await page.evaluate(() => Date.now());
    await banner.getByRole('button', { name: 'Later' }).click();
    await banner.waitFor({ state: 'detached' });
    const snooze = JSON.parse(await page.evaluate(() => localStorage.getItem('tuq.update.snooze')));
    assert.equal(snooze.v, '9.9.9');
    assert.ok(Math.abs(snooze.until - (before + 24 * HOUR)) < 5000);
    await page.reload();
    await page.locator('.app').waitFor();
    await page.clock.fastForward(16_000);
    await dot.waitFor();
    await page.clock.fastForward(6 * HOUR);
    await page.waitForTimeout(200);
    assert.equal(await banner.count(), 0, 'still postponed');
    await page.locator('.tabs').getByRole('button', { name: 'Settings' }).click();
    await page.locator('.update-row').getByRole('button', { name: 'Update to 9.9.9' }).waitFor();
    await page.clock.fastForward(19 * HOUR);
    await banner.waitFor();
  });

  await t.test('installing outside the shell shows progress and sends nothing', async () => {
    await banner.getByRole('button', { name: 'Install' }).click();
    await banner.getByText('Updating… 0%').waitFor();
    assert.equal(await banner.getByRole('button').count(), 0);
    const names = (await calls(page)).map((c) => c.name);
    assert.deepEqual(names.filter((n) => n.startsWith('update_') || n === 'prepare_update'), []);
  });

  assert.deepEqual(errors, []);
  await context.close();
});

test('update banner while connected names the VPN break; the row checks by itself', async () => {
  const { page, context, errors } = await open('?state=connected&lang=en&upd=2.1.0', { clock: true });
  await page.clock.fastForward(16_000);
  await page.locator('.update-banner').getByText('VPN will be off while updating').waitFor();
  await page.goto(base + '?lang=en');
  await page.locator('.tabs').getByRole('button', { name: 'Settings' }).click();
  const row = page.locator('.update-row');
  await row.getByRole('button', { name: 'Check for updates' }).click();
  await row.getByText('You have the latest version').waitFor();
  await page.goto(base + '?lang=en&upd=2.2.0');
  await page.locator('.tabs').getByRole('button', { name: 'Settings' }).click();
  await row.getByRole('button', { name: 'Check for updates' }).click();
  await row.getByRole('button', { name: 'Update to 2.2.0' }).waitFor();
  assert.equal(await page.locator('.tab-dot').count(), 0, "the row's own check leaves the dot alone");
  assert.equal(await page.locator('.update-banner').count(), 0);
  assert.deepEqual(errors, []);
  await context.close();
});

test('screenshots of the help sheet and the update banner in every language and theme', async () => {
  for (const lang of LANGS) {
    for (const theme of THEMES) {
      const { page, context, errors } = await open(`?state=connected&lang=${lang}&theme=${theme}&upd=2.1.0`, { clock: true });
      await page.clock.fastForward(16_000);
      await page.locator('.update-banner').waitFor();
      await page.evaluate(() => document.fonts.ready);
      await page.screenshot({ path: join(RESULTS, `banner-${lang}-${theme}.png`) });
      await page.locator('.tab').nth(3).click();
      await page.locator('.update-row').waitFor();
      await page.locator('.update-row').scrollIntoViewIfNeeded();
      await page.screenshot({ path: join(RESULTS, `update-row-${lang}-${theme}.png`) });
      await page.locator('.tab').nth(0).click();
      await page.locator('.update-banner').getByRole('button').last().click();
      await page.locator('.update-note', { hasText: '%' }).waitFor();
      await page.screenshot({ path: join(RESULTS, `banner-progress-${lang}-${theme}.png`) });

      await page.goto(base + `?state=error&lang=${lang}&theme=${theme}`);
      await page.locator('.link-btn').click();
      await help_sheet(page).locator('.th-article').waitFor();
      await page.evaluate(() => document.fonts.ready);
      await page.screenshot({ path: join(RESULTS, `help-article-${lang}-${theme}.png`) });
      await help_sheet(page).locator('.th-vote .th-pill').first().click();
      await help_sheet(page).locator('.help-body').evaluate((el) => (el.scrollTop = el.scrollHeight));
      await page.screenshot({ path: join(RESULTS, `help-article-end-${lang}-${theme}.png`) });
      await help_sheet(page).locator('.th-back').click();
      await help_sheet(page).locator('.th-list').waitFor();
      await page.evaluate(() => document.fonts.ready);
      await page.screenshot({ path: join(RESULTS, `help-list-${lang}-${theme}.png`) });
      const query = { ru: 'оплата', en: 'payment', fa: 'پرداخت', zh: '付款' }[lang];
      await help_sheet(page).locator('.th-search').fill(query);
      await help_sheet(page).locator('.th-count:not(:empty)').waitFor();
      await page.screenshot({ path: join(RESULTS, `help-search-${lang}-${theme}.png`) });
      assert.deepEqual(errors, []);
      await context.close();
    }
  }
});

// The page inside the shell: a stand-in for the WebKit message handler checks the wire format
// of BRIDGE.md (JSON texts both ways, reply envelopes, events through window.__tuq_event).
function shell_snapshot(overrides = {}) {
  const now = Math.floor(Date.now() / 1000);
  return {
    version: '2.0.12',
    platform: 'linux',
    hwid: '0123456789abcdef0123456789abcdef',
    settings: {
      lang: 'en',
      theme: 'dark',
      mode: 'proxy',
      kill_switch: false,
      auto_connect: false,
      close_to_tray: true,
      notifications: true,
      split_apps: [],
      mixed_port: 23808,
    },
    subscription: {
      url: `https://${SUB_HOST}/ShellKey0`,
      meta: {
        title: 'Shell sample',
        userinfo: { upload: 0, download: 1024, total: 0, expire: now + 2 * 86400 + 43200 },
        update_interval_h: null,
        announce: null,
        support_url: null,
        web_page_url: null,
        fallback_url: null,
        ping_type: null,
        info_text: null,
        info_color: null,
        info_button_text: null,
        info_button_link: null,
        expire_notice: true,
        expire_button_link: null,
        device_limit_reached: false,
      },
      updated_at: now,
      notice: [],
      last_error: null,
    },
    servers: [
      { id: 'aaaaaaaaaaaa', name: 'Germany', flag: '🇩🇪', description: '', group: 'countries', protocol: 'VLESS', balancer: false, ping: 80 },
    ],
    selected: 'aaaaaaaaaaaa',
    status: {
      state: 'disconnected',
      mode: 'proxy',
      since: 0,
      server_id: null,
      error: null,
      blocked: false,
      up_speed: 0,
      down_speed: 0,
      up_total: 0,
      down_total: 0,
      pinging: false,
    },
    signedIn: false,
    ...overrides,
  };
}

test('inside the shell: requests, replies, events and facilities as JSON texts', async (t) => {
  const context = await browser.newContext({ viewport: { width: 420, height: 760 }, reducedMotion: 'reduce' });
  await context.addInitScript(
    ({ snapshot, host }) => {
      const sent = (window.__sent = []);
      const ok = (value) => Promise.resolve(JSON.stringify({ ok: true, value }));
      const answers = {
        'command snapshot': () => ok(snapshot),
        'command find_link': (args) => ok(args.text.includes(host) ? `https://${host}/ShellKey1` : null),
        'command connect': () => Promise.resolve(JSON.stringify({ ok: false, error: 'core_missing' })),
        'command ping_all': () => Promise.resolve('not json'),
        'command data_dir': () => ok('/home/user/.local/share/org.tuqvpn.client'),
        'facility clipboard.read_text': () => ok(`key ${host}/ShellKey1`),
        'facility notification.is_permission_granted': () => ok(false),
        'facility notification.request_permission': () => ok('granted'),
        'facility autostart.is_enabled': () => ok(false),
        'facility dialog.open_file': () => ok('/opt/tool/bin/tool'),
      };
      window.webkit = {
        messageHandlers: {
          tuq: {
            postMessage(text) {
              sent.push(text);
              const msg = JSON.parse(text);
              return (answers[`${msg.kind} ${msg.name}`] ?? (() => ok(null)))(msg.args);
            },
          },
        },
      };
    },
    { snapshot: shell_snapshot(), host: SUB_HOST },
  );
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  await page.goto(base);
  await page.locator('.power').waitFor();
  const sent = () => page.evaluate(() => window.__sent);
  const wait_sent = (text) => page.waitForFunction((x) => window.__sent.includes(x), text);
  const emit = (event, payload) =>
    page.evaluate((text) => window.__tuq_event(text), JSON.stringify({ event, payload }));
  const shown = (body) =>
    JSON.stringify({ kind: 'facility', name: 'notification.show', args: { title: 'Tuq VPN', body } });

  await t.test('start-up: snapshot first, then the tray texts and the pending link', async () => {
    await wait_sent('{"kind":"command","name":"take_pending_link","args":{}}');
    const texts = await sent();
    assert.equal(texts[0], '{"kind":"command","name":"snapshot","args":{}}');
    assert.ok(
      texts.includes('{"kind":"command","name":"set_tray_labels","args":{"labels":["Open Tuq VPN","Connect","Disconnect","Quit"]}}'),
    );
    assert.equal(await page.evaluate(() => typeof window.__tuq_mock_calls), 'undefined', 'the mock stays unloaded');
  });

  await t.test('the expiry reminder asks for permission and is sent once a day', async () => {
    await wait_sent(shown('Your subscription ends in 2 days'));
    const texts = await sent();
    const asked = texts.indexOf('{"kind":"facility","name":"notification.is_permission_granted","args":{}}');
    const requested = texts.indexOf('{"kind":"facility","name":"notification.request_permission","args":{}}');
    assert.ok(asked >= 0 && requested > asked && texts.indexOf(shown('Your subscription ends in 2 days')) > requested);
    await page.reload();
    await page.locator('.power').waitFor();
    await wait_sent('{"kind":"command","name":"take_pending_link","args":{}}');
    await page.waitForTimeout(300);
    assert.ok(!(await sent()).includes(shown('Your subscription ends in 2 days')), 'not again on the same day');
  });

  await t.test('events replace the picture; status changes send their notifications', async () => {
    const base_snap = shell_snapshot();
    const with_status = (status) => ({ ...base_snap, status: { ...base_snap.status, ...status } });
    await emit('tuq://state', with_status({ state: 'connecting' }));
    await page.locator('.status-line', { hasText: 'Connecting…' }).waitFor();
    await emit('tuq://state', with_status({ state: 'connected', since: Math.floor(Date.now() / 1000) - 65 }));
    await page.locator('.status-line', { hasText: 'Connected' }).waitFor();
    await wait_sent(shown('VPN connected'));
    await emit('tuq://stats', { up: 2048, down: 3 * 1024 * 1024, upTotal: 4096, downTotal: 5 * 1024 * 1024 });
    await page.locator('.stat', { hasText: '3.0 MB/s' }).waitFor();
    await page.locator('.stat', { hasText: '5.0 MB' }).waitFor();
    await page.getByRole('button', { name: 'Disconnect', exact: true }).click();
    await wait_sent('{"kind":"command","name":"disconnect","args":{}}');
    await emit('tuq://state', with_status({ state: 'disconnecting' }));
    await emit('tuq://state', with_status({ state: 'disconnected' }));
    await wait_sent(shown('VPN disconnected'));
    await emit('tuq://state', with_status({ state: 'connected', since: 1 }));
    await emit('tuq://state', with_status({ state: 'disconnected', error: 'dropped' }));
    await wait_sent(shown('VPN dropped'));
    const dropped = (await sent()).filter((x) => x === shown('VPN dropped')).length;
    await emit('tuq://state', with_status({ state: 'disconnected', error: 'dropped' }));
    await page.waitForTimeout(200);
    assert.equal((await sent()).filter((x) => x === shown('VPN dropped')).length, dropped);
    await page.locator('.status-second', { hasText: 'The connection dropped' }).waitFor();
  });

  await t.test('error replies become messages', async () => {
    await page.getByRole('button', { name: 'Connect', exact: true }).click();
    await page.locator('.toast-bad', { hasText: 'Application files are missing. Reinstall Tuq VPN.' }).waitFor();
    await page.locator('.tabs').getByRole('button', { name: 'Servers' }).click();
    await page.getByRole('button', { name: 'Check ping' }).click();
    await page.locator('.toast-bad', { hasText: 'Something went wrong. Try again.' }).waitFor();
    assert.ok((await sent()).includes('{"kind":"command","name":"ping_all","args":{}}'));
  });

  await t.test('settings reach the facilities', async () => {
    await page.locator('.tabs').getByRole('button', { name: 'Settings' }).click();
    await wait_sent('{"kind":"facility","name":"autostart.is_enabled","args":{}}');
    await page.getByRole('switch', { name: 'Start with the computer' }).click();
    await wait_sent('{"kind":"facility","name":"autostart.enable","args":{}}');
    await page.waitForFunction(() => document.querySelector('[aria-label="Start with the computer"]')?.getAttribute('aria-checked') === 'true');
    await page.getByRole('button', { name: 'Add an app' }).click();
    await wait_sent('{"kind":"facility","name":"dialog.open_file","args":{"multiple":false,"directory":false}}');
    await wait_sent('{"kind":"command","name":"set_settings","args":{"patch":{"split_apps":["/opt/tool/bin/tool"]}}}');
    await page.locator('.row', { hasText: 'Logs folder' }).click();
    await wait_sent('{"kind":"facility","name":"opener.open_path","args":{"path":"/home/user/.local/share/org.tuqvpn.client"}}');
    await page.locator('.row', { hasText: 'Website' }).click();
    await page.waitForFunction(() => window.__sent.some((x) => x.startsWith('{"kind":"facility","name":"opener.open_url"')));
    const open_url = (await sent()).find((x) => x.includes('opener.open_url'));
    assert.match(JSON.parse(open_url).args.url, /^https:\/\//);
    await page.locator('.row', { hasText: 'Device ID' }).getByRole('button', { name: 'Copy' }).click();
    await wait_sent('{"kind":"facility","name":"clipboard.write_text","args":{"text":"0123456789abcdef0123456789abcdef"}}');
    await page.locator('.toast', { hasText: 'Copied' }).waitFor();
  });

  await t.test('a deep link event opens the dialog; the clipboard is read while no subscription is stored', async () => {
    await emit('tuq://link', `https://${SUB_HOST}/DeepKey9`);
    const dialog = page.getByRole('dialog');
    await dialog.getByText('The app received a Tuq VPN subscription key.').waitFor();
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await dialog.waitFor({ state: 'detached' });
    await emit('tuq://state', shell_snapshot({ subscription: null, servers: [], selected: null }));
    await wait_sent('{"kind":"facility","name":"clipboard.read_text","args":{}}');
    await wait_sent(JSON.stringify({ kind: 'command', name: 'find_link', args: { text: `key ${SUB_HOST}/ShellKey1` } }));
    await dialog.getByText('A Tuq VPN subscription key was found in the clipboard.').waitFor();
    await dialog.getByRole('button', { name: 'Add', exact: true }).click();
    await wait_sent(JSON.stringify({ kind: 'command', name: 'add_subscription', args: { input: `https://${SUB_HOST}/ShellKey1` } }));
  });

  assert.deepEqual(errors, []);
  await context.close();
});

// Inside the shell, a latency test's flood of state events: of several within one frame only
// the newest is applied, and only the rows whose data changed are rendered again.
test('inside the shell: state events per frame, and rows rendered only when their data changes', async () => {
  const servers = Array.from({ length: 60 }, (_, i) => ({
    id: `srv-${i}`,
    name: `Bench ${i}`,
    flag: '',
    description: i % 2 ? 'fast' : '',
    group: i < 40 ? 'countries' : 'games',
    protocol: 'VLESS',
    balancer: false,
    ping: null,
  }));
  const first = shell_snapshot({ servers, selected: 'srv-0' });
  const context = await browser.newContext({ viewport: { width: 420, height: 760 }, reducedMotion: 'reduce' });
  await context.addInitScript((snapshot) => {
    const ok = (value) => Promise.resolve(JSON.stringify({ ok: true, value }));
    window.__sent = [];
    // While frames are held, animation frames wait until the test lets them run: one frame.
    const raf = window.requestAnimationFrame.bind(window);
    const caf = window.cancelAnimationFrame.bind(window);
    const held = new Map();
    let next = 0;
    window.__frames = {
      hold: false,
      release() {
        this.hold = false;
        const runs = [...held.values()];
        held.clear();
        runs.forEach((run) => run(performance.now()));
      },
    };
    window.requestAnimationFrame = (run) => {
      if (!window.__frames.hold) return raf(run);
      held.set(--next, run);
      return next;
    };
    window.cancelAnimationFrame = (id) => (id < 0 ? held.delete(id) : caf(id));
    window.webkit = {
      messageHandlers: {
        tuq: {
          postMessage(text) {
            window.__sent.push(text);
            const msg = JSON.parse(text);
            return ok(msg.name === 'snapshot' ? snapshot : null);
          },
        },
      },
    };
  }, first);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  await page.goto(base);
  await page.locator('.power').waitFor();
  await page.waitForFunction(() => window.__sent.some((x) => x.includes('"take_pending_link"')));
  await page.locator('.tabs').getByRole('button', { name: 'Servers' }).click();
  await page.locator('.server-row').nth(59).waitFor();

  // Each snapshot a new object, as every event is parsed anew.
  const snap = (pings, over = {}) => ({
    ...first,
    servers: servers.map((s, i) => ({ ...s, ping: pings[i] ?? null })),
    ...over,
  });
  // Delivers the events as tasks of their own within one frame, and reports which rows
  // rendered and what the first row's latency cell showed meanwhile.
  const deliver = (snaps) =>
    page.evaluate(
      (texts) =>
        new Promise((done) => {
          window.__tuq_renders = [];
          const shown = [];
          const cell = () => document.querySelector('.server-row .ping')?.textContent;
          const seen = new MutationObserver(() => {
            if (shown.at(-1) !== cell()) shown.push(cell());
          });
          seen.observe(document.querySelector('.servers'), { subtree: true, childList: true, characterData: true });
          const channel = new MessageChannel();
          let i = 0;
          window.__frames.hold = true;
          channel.port1.onmessage = () => {
            window.__tuq_event(texts[i++]);
            if (i < texts.length) return channel.port2.postMessage(0);
            window.__frames.release();
            requestAnimationFrame(() => requestAnimationFrame(() => {
              seen.disconnect();
              channel.port1.close();
              done({ renders: window.__tuq_renders, shown });
            }));
          };
          channel.port2.postMessage(0);
        }),
      snaps.map((payload) => JSON.stringify({ event: 'tuq://state', payload })),
    );

  // A burst of five results for the first server: the newest is shown, the others are not.
  const burst = await deliver([1, 2, 3, 4, 5].map((n) => snap([100 + n], { status: { ...first.status, pinging: true } })));
  assert.equal(await page.locator('.server-row .ping').first().textContent(), '105 ms');
  assert.ok(burst.shown.length <= 2 && burst.shown.at(-1) === '105 ms', `shown: ${burst.shown}`);
  assert.ok(burst.renders.filter((id) => id === 'srv-0').length <= 2, `renders: ${burst.renders}`);
  assert.ok(burst.renders.every((id) => id === 'srv-0'), `renders: ${burst.renders}`);

  // One more result: that row alone renders again.
  const one = await deliver([snap([105, 220])]);
  assert.deepEqual(one.renders, ['srv-1']);
  await page.locator('.server-row', { hasText: 'Bench 1' }).locator('.ping', { hasText: '220 ms' }).waitFor();

  // Nothing changed: no row renders. Another selection: the two rows concerned.
  assert.deepEqual((await deliver([snap([105, 220])])).renders, []);
  const picked = await deliver([snap([105, 220], { selected: 'srv-45' })]);
  assert.deepEqual([...picked.renders].sort(), ['srv-0', 'srv-45']);
  await page.locator('.server-row.server-on', { hasText: 'Bench 45' }).waitFor();
  assert.equal(await page.locator('.server-row.server-on').count(), 1);

  // A click on a row still reaches the native side with that row's id.
  await page.locator('.server-row', { hasText: 'Bench 7' }).click();
  await page.waitForFunction(() => window.__sent.includes('{"kind":"command","name":"select_server","args":{"id":"srv-7"}}'));
  assert.deepEqual(errors, []);
  await context.close();
});

// Inside the shell, a long list: results for every row come with one snapshot; the rows'
// blocks take them a few per task, those in view first, and a newer snapshot that comes
// meanwhile is what the blocks still waiting show.
test('inside the shell: a long list takes new results a few blocks per task, those in view first', async () => {
  const servers = Array.from({ length: 600 }, (_, i) => ({
    id: `srv-${i}`,
    name: `Bench ${i}`,
    flag: '',
    description: i % 3 ? '' : 'fast',
    group: 'countries',
    protocol: 'VLESS',
    balancer: false,
    ping: null,
  }));
  const first = shell_snapshot({ servers, selected: 'srv-0' });
  const context = await browser.newContext({ viewport: { width: 420, height: 760 }, reducedMotion: 'reduce' });
  await context.addInitScript((snapshot) => {
    const ok = (value) => Promise.resolve(JSON.stringify({ ok: true, value }));
    window.webkit = {
      messageHandlers: {
        tuq: { postMessage: (text) => ok(JSON.parse(text).name === 'snapshot' ? snapshot : null) },
      },
    };
  }, first);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  await page.goto(base);
  await page.locator('.power').waitFor();
  await page.locator('.tabs').getByRole('button', { name: 'Servers' }).click();
  await page.locator('.server-row').nth(599).waitFor();
  await page.locator('.server-row', { hasText: 'Bench 320' }).scrollIntoViewIfNeeded();
  // What is in view is known from the frame after the scroll on.
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 0)))));

  const snap = (ping, over = {}) => ({ ...first, servers: servers.map((s, i) => ({ ...s, ping: ping(i) })), ...over });
  const pinging = { status: { ...first.status, pinging: true } };
  // Sends the first text and, once the first block has taken it, the others; then waits until
  // every row shows the latency `last` gives it. Another event after those applies them at once.
  const deliver = (snaps, last) =>
    page.evaluate(
      ({ texts, want }) =>
        new Promise((done) => {
          window.__tuq_renders = [];
          window.__tuq_blocks = [];
          const cells = () => [...document.querySelectorAll('.server-row .ping')].map((e) => e.textContent);
          const later = new MutationObserver(() => {
            if (!window.__tuq_blocks.some((x) => x.startsWith('block'))) return;
            later.disconnect();
            for (const text of texts.slice(1)) window.__tuq_event(text);
            window.__tuq_event(JSON.stringify({ event: 'tuq://stats', payload: { up: 0, down: 0, upTotal: 0, downTotal: 0 } }));
          });
          if (texts.length > 1) later.observe(document.querySelector('.servers'), { subtree: true, childList: true, characterData: true });
          window.__tuq_event(texts[0]);
          const check = () => {
            const shown = cells();
            if (shown.length === want.length && shown.every((c, i) => c === want[i])) {
              later.disconnect();
              return done({ renders: window.__tuq_renders, blocks: window.__tuq_blocks });
            }
            setTimeout(check, 0);
          };
          check();
        }),
      { texts: snaps.map((payload) => JSON.stringify({ event: 'tuq://state', payload })), want: servers.map((_, i) => `${last(i)} ms`) },
    );
  // The blocks each task rendered.
  const per_task = (blocks) =>
    blocks.reduce((tasks, x) => (x === 'task' ? [...tasks, []] : (x.startsWith('block') && tasks.at(-1)?.push(x), tasks)), []).filter((t) => t.length);

  // Every row gets a result: twelve blocks, each once, at most four per task, the one in view first.
  const all = await deliver([snap((i) => 100 + i, pinging)], (i) => 100 + i);
  const tasks = per_task(all.blocks);
  assert.equal(all.blocks.filter((x) => x.startsWith('block')).length, 12, `blocks: ${all.blocks}`);
  assert.ok(tasks.length >= 3 && tasks.every((t) => t.length <= 4), `tasks: ${JSON.stringify(tasks)}`);
  assert.equal(tasks[0][0], 'block:srv-300', `first task: ${tasks[0]}`);
  assert.equal(new Set(all.renders).size, 600);
  assert.equal(all.renders.length, 600);

  // One more result: its block and its row alone render.
  const one = await deliver([snap((i) => (i === 420 ? 7 : 100 + i), pinging)], (i) => (i === 420 ? 7 : 100 + i));
  assert.deepEqual(one.blocks.filter((x) => x.startsWith('block')), ['block:srv-400']);
  assert.deepEqual(one.renders, ['srv-420']);

  // A newer snapshot while the first is being taken: the blocks that still wait show only the
  // newer one, and the last state is what every row shows at the end.
  const two = await deliver([snap((i) => 200 + i, pinging), snap((i) => 300 + i)], (i) => 300 + i);
  assert.ok(two.blocks.filter((x) => x.startsWith('block')).length <= 12 + 4, `blocks: ${two.blocks}`);
  assert.ok(two.renders.length <= 600 + 200, `rows rendered: ${two.renders.length}`);
  await page.locator('.servers .head-actions button', { hasText: 'Check ping' }).waitFor();
  assert.deepEqual(errors, []);
  await context.close();
});

// Inside the shell: the timed check, one notification per version, install with progress, and
// the help sheet's links through the opener facility.
test('inside the shell: update check, notification once, install with progress; help links', async (t) => {
  const context = await browser.newContext({ viewport: { width: 420, height: 760 }, reducedMotion: 'reduce' });
  await context.route('**/help/help.json', (route) => route.abort());
  await context.addInitScript(
    ({ snapshot }) => {
      const sent = (window.__sent = []);
      // What the test wants update_install to do: 'fail' answers an error, anything else never answers.
      window.__install = 'fail';
      const ok = (value) => Promise.resolve(JSON.stringify({ ok: true, value }));
      const emit = (event, payload) => window.__tuq_event?.(JSON.stringify({ event, payload }));
      const answers = {
        'command snapshot': () => ok(snapshot),
        'command update_check': () => ok({ version: '2.1.0' }),
        'command update_download': () =>
          new Promise((resolve) => {
            // With window.__gate set, step n waits until the test moves the gate past n, so a
            // busy machine cannot skip a percentage before the test has seen it.
            const step = (n, then) => {
              if (!window.__gate) return setTimeout(then, 300);
              const poll = () => (window.__gate > n ? then() : setTimeout(poll, 20));
              poll();
            };
            emit('update-progress', { done: 1000, total: 4000 });
            step(1, () => {
              emit('update-progress', { done: 3000, total: 4000 });
              step(2, () => {
                emit('update-progress', { done: 4000, total: 4000 });
                resolve(JSON.stringify({ ok: true, value: null }));
              });
            });
          }),
        'command update_install': () =>
          window.__install === 'fail' ? Promise.resolve(JSON.stringify({ ok: false, error: 'installer: could not start' })) : new Promise(() => {}),
        'facility notification.is_permission_granted': () => ok(true),
        'facility autostart.is_enabled': () => ok(false),
      };
      window.webkit = {
        messageHandlers: {
          tuq: {
            postMessage(text) {
              sent.push(text);
              const msg = JSON.parse(text);
              return (answers[`${msg.kind} ${msg.name}`] ?? (() => ok(null)))(msg.args);
            },
          },
        },
      };
    },
    { snapshot: shell_snapshot({ status: { ...shell_snapshot().status, state: 'connected', since: Math.floor(Date.now() / 1000) } }) },
  );
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  await page.clock.install();
  await page.goto(base);
  await page.locator('.power').waitFor();
  const sent = () => page.evaluate(() => window.__sent);
  const names = async () => (await sent()).map((x) => JSON.parse(x)).filter((m) => m.kind === 'command').map((m) => m.name);
  const wait_sent = (text) => page.waitForFunction((x) => window.__sent.includes(x), text);
  const notified = JSON.stringify({ kind: 'facility', name: 'notification.show', args: { title: 'Tuq VPN', body: 'Version 2.1.0 is available' } });
  const banner = page.locator('.update-banner');

  await t.test('the first check after 15 s shows the banner and announces the version once', async () => {
    assert.ok(!(await names()).includes('update_check'));
    await page.clock.fastForward(15_500);
    await wait_sent('{"kind":"command","name":"update_check","args":{}}');
    await banner.getByText('Version 2.1.0 is available').waitFor();
    await banner.getByText('VPN will be off while updating').waitFor();
    await wait_sent(notified);
    assert.equal(await page.evaluate(() => localStorage.getItem('tuq.update.notified')), '2.1.0');
    await page.clock.fastForward(6 * 3_600_000);
    await page.waitForFunction(() => window.__sent.filter((x) => x.includes('update_check')).length >= 2);
    await page.waitForTimeout(200);
    assert.equal((await sent()).filter((x) => x === notified).length, 1);
  });

  await t.test('after a restart the same version shows its banner without a second notification', async () => {
    await page.reload();
    await page.locator('.power').waitFor();
    await page.clock.fastForward(15_500);
    await banner.waitFor();
    await page.waitForTimeout(200);
    assert.ok(!(await sent()).includes(notified));
  });

  await t.test('install from the banner: progress, then prepare and install; a failure is a toast', async () => {
    await page.evaluate(() => (window.__gate = 1));
    await banner.getByRole('button', { name: 'Install' }).click();
    await banner.getByText('Updating… 25%').waitFor();
    await page.evaluate(() => (window.__gate = 2));
    await banner.getByText('Updating… 75%').waitFor();
    await page.evaluate(() => (window.__gate = 3));
    await page.locator('.toast-bad', { hasText: 'Could not check for updates' }).waitFor();
    await page.evaluate(() => (window.__gate = 0));
    await banner.getByRole('button', { name: 'Install' }).waitFor();
    const order = (await names()).filter((n) => ['update_download', 'prepare_update', 'update_install'].includes(n));
    assert.deepEqual(order, ['update_download', 'prepare_update', 'update_install']);
  });

  await t.test('the settings row installs too and shows the failure as its second line', async () => {
    await page.locator('.tabs').getByRole('button', { name: 'Settings' }).click();
    const row = page.locator('.update-row');
    await row.getByText('Version 2.0.12').waitFor();
    await row.getByRole('button', { name: 'Update to 2.1.0' }).click();
    await row.getByText(/^Updating… \d+%$/).waitFor();
    await row.getByText('Could not check for updates').waitFor();
    await row.getByRole('button', { name: 'Check for updates' }).waitFor();
    await page.evaluate(() => (window.__install = 'hang'));
    await row.getByRole('button', { name: 'Check for updates' }).click();
    await row.getByRole('button', { name: 'Update to 2.1.0' }).click();
    await row.getByText('Updating… 100%').waitFor();
    await page.waitForFunction(() => window.__sent.filter((x) => x.includes('"update_install"')).length >= 2);
    assert.ok(await row.getByRole('button', { name: 'Check for updates' }).isDisabled(), 'no second start while installing');
  });

  await t.test('help: the support link and web links go to the opener, only https ones', async () => {
    await page.locator('.row', { hasText: /^Help$/ }).click();
    const sheet = help_sheet(page);
    await sheet.locator('.th-quick').getByText('How to connect').click();
    await sheet.locator('.th-body').getByRole('link', { name: WEB_HOST }).click();
    await wait_sent(JSON.stringify({ kind: 'facility', name: 'opener.open_url', args: { url: `https://${WEB_HOST}/` } }));
    await sheet.getByRole('link', { name: 'Write to support' }).click();
    await wait_sent(JSON.stringify({ kind: 'facility', name: 'opener.open_url', args: { url: SUPPORT_CHAT } }));
    assert.equal(context.pages().length, 1, 'nothing opened inside the web view');
  });

  assert.deepEqual(errors, []);
  await context.close();
});

// Sheets by keyboard. `where` names the focused element (an id kept on the element) and tells
// whether it lies inside the given dialog.
const where = (dialog) =>
  dialog.evaluate((d) => {
    const at = document.activeElement;
    if (at.__fid === undefined) at.__fid = window.__fids = (window.__fids ?? 0) + 1;
    return { id: at.__fid, inside: d.contains(at) };
  });
const focused = (locator) => locator.evaluate((el) => el === document.activeElement);
const inert = (locator) => locator.evaluate((el) => el.closest('[inert]') !== null);

// Tab walks the dialog's controls (at least `controls` of them) back to where it started,
// Shift+Tab walks them in reverse.
async function assert_tab_cycle(page, dialog, controls) {
  const start = await where(dialog);
  assert.ok(start.inside, 'focus is inside the sheet');
  const forward = [];
  for (let i = 0; i < 120 && forward.at(-1) !== start.id; i++) {
    await page.keyboard.press('Tab');
    const at = await where(dialog);
    assert.ok(at.inside, `Tab ${i + 1} stays inside the sheet`);
    forward.push(at.id);
  }
  assert.equal(forward.at(-1), start.id, 'Tab comes round to the start');
  assert.ok(forward.length >= controls, `Tab visits ${forward.length} controls, ${controls} at least`);
  const backward = [];
  for (let i = 0; i < forward.length; i++) {
    await page.keyboard.press('Shift+Tab');
    const at = await where(dialog);
    assert.ok(at.inside, `Shift+Tab ${i + 1} stays inside the sheet`);
    backward.push(at.id);
  }
  assert.deepEqual(backward, [...forward.slice(0, -1).reverse(), start.id]);
}

const key_of = (page) => page.locator('.row', { hasText: /^Use another key$/ });
const SHEET_KINDS = [
  {
    kind: 'licences',
    query: '?lang=en',
    tab: 'Settings',
    name: 'Licences',
    controls: 1,
    opener: (page) => page.locator('.row', { hasText: /^Licences$/ }),
  },
  {
    kind: 'help',
    query: '?lang=en',
    tab: 'Settings',
    name: 'Help',
    controls: 20,
    opener: (page) => page.locator('.row', { hasText: /^Help$/ }),
    ready: (dialog) => dialog.locator('.th-search').waitFor(),
    closed: async (page) => assert.equal(await page.evaluate(() => location.hash), ''),
  },
  {
    kind: 'buy',
    query: '?lang=en&signed=1',
    tab: 'Home',
    name: 'Choose a plan',
    controls: 12,
    opener: (page) => page.locator('.sub-card').getByRole('button', { name: 'Renew' }),
    ready: (dialog) => dialog.locator('.buy-pay').waitFor(),
  },
  {
    kind: 'another key',
    query: '?lang=en',
    tab: 'Account',
    name: 'Subscription key',
    controls: 3,
    opener: key_of,
  },
  {
    kind: 'removal',
    query: '?lang=en',
    tab: 'Account',
    name: 'Remove subscription',
    controls: 3,
    opener: (page) => page.locator('.row', { hasText: /^Remove subscription$/ }),
    // Escape is Cancel: nothing is removed.
    closed: async (page) => {
      await page.waitForTimeout(300);
      assert.equal((await calls(page, 'remove_subscription')).length, 0);
      await key_of(page).waitFor();
    },
  },
  {
    kind: 'link dialog',
    query: '?state=welcome&lang=en',
    tab: 'Home',
    name: 'Add subscription?',
    controls: 3,
    // Offered by itself from the clipboard; focus then goes back to the current tab.
    opener: null,
    show: async (page, n) => {
      await set_clipboard(page, `https://${SUB_HOST}/KeyboardKey${n}`);
      await focus_window(page);
    },
    // Escape is Cancel: the dismissed key is not offered again.
    closed: async (page) => {
      const looked = (await calls(page, 'find_link')).length;
      await focus_window(page);
      await wait_call(page, 'find_link', looked + 1);
      await page.waitForTimeout(300);
      assert.equal(await page.getByRole('dialog').count(), 0);
    },
  },
];

test('every kind of sheet by keyboard: focus inside and kept there, Escape closes it, focus goes back', async (t) => {
  for (const sheet of SHEET_KINDS) {
    await t.test(sheet.kind, async () => {
      const { page, context, errors } = await open(sheet.query);
      const tab = page.locator('.tabs').getByRole('button', { name: sheet.tab });
      await tab.click();
      const dialog = page.getByRole('dialog', { name: sheet.name });
      const opener = sheet.opener ? sheet.opener(page) : tab;
      let shown = 0;
      const show = async () => {
        if (sheet.opener) {
          await opener.focus();
          await page.keyboard.press('Enter');
        } else {
          await sheet.show(page, ++shown);
        }
        await dialog.waitFor();
        await sheet.ready?.(dialog);
      };

      await show();
      assert.ok((await where(dialog)).inside, 'focus moved into the sheet');
      assert.ok(await inert(page.locator('.tabs')), 'the tab bar behind is inert');
      assert.ok(await inert(opener), 'the control behind is inert');
      await assert_tab_cycle(page, dialog, sheet.controls);
      // A click on text inside the sheet keeps focus in it.
      await dialog.locator('h2').first().click();
      assert.ok((await where(dialog)).inside, 'a click on the sheet keeps focus inside');
      await page.keyboard.press('Shift+Tab');
      assert.ok((await where(dialog)).inside);

      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
      assert.ok(await focused(opener), 'focus is back on the control that opened the sheet');
      assert.ok(!(await inert(page.locator('.tabs'))), 'the page is usable again');
      await sheet.closed?.(page);

      // The backdrop: pressing it leaves focus in the sheet, the click closes it.
      await show();
      await page.mouse.move(5, 5);
      await page.mouse.down();
      assert.ok((await where(dialog)).inside, 'pressing the backdrop keeps focus inside');
      await page.mouse.up();
      await dialog.waitFor({ state: 'detached' });
      assert.ok(await focused(opener), 'focus is back after the backdrop closed the sheet');
      if (!sheet.opener) await set_clipboard(page, '');
      assert.deepEqual(errors, []);
      await context.close();
    });
  }
});

test('sheets stacked: Escape closes only the top one and focus goes back into the one below', async () => {
  await empty_clipboard();
  const { page, context, errors } = await open('?state=welcome&lang=en');
  await page.locator('.tabs').getByRole('button', { name: 'Settings' }).click();
  const opener = page.locator('.row', { hasText: /^Help$/ });
  await opener.focus();
  await page.keyboard.press('Enter');
  const help = page.getByRole('dialog', { name: 'Help' });
  const search = help.locator('.th-search');
  await search.waitFor();
  await search.focus();
  await page.keyboard.press('Tab');
  const before = await where(help);
  assert.ok(before.inside);

  await set_clipboard(page, `https://${SUB_HOST}/StackedKey1`);
  await focus_window(page);
  const link = page.getByRole('dialog', { name: 'Add subscription?' });
  await link.waitFor();
  assert.ok((await where(link)).inside, 'the sheet on top takes focus');
  assert.ok(await inert(help), 'the sheet below is inert');
  await assert_tab_cycle(page, link, 3);

  await page.keyboard.press('Escape');
  await link.waitFor({ state: 'detached' });
  assert.equal(await help.count(), 1, 'the sheet below stays open');
  assert.ok(!(await inert(help)));
  assert.deepEqual(await where(help), before, 'focus is back where it was in the sheet below');

  await page.keyboard.press('Escape');
  await help.waitFor({ state: 'detached' });
  assert.ok(await focused(opener));
  await set_clipboard(page, '');
  assert.deepEqual(errors, []);
  await context.close();
});

// Single-choice lists: toggle buttons, exactly the chosen one pressed; the tab bar alone marks
// its current item.
test('choice rows say which one is chosen', async () => {
  const { page, context, errors } = await open('?lang=en&signed=1&theme=dark');
  const states = (group) =>
    group.getByRole('button').evaluateAll((els) => els.map((el) => [el.textContent, el.getAttribute('aria-pressed')]));
  const assert_one_pressed = async (what, group, chosen) => {
    const rows = await states(group);
    assert.ok(rows.length > 1, `${what}: a list of choices`);
    assert.ok(rows.every(([, p]) => p === 'true' || p === 'false'), `${what}: every choice is a toggle button`);
    const on = rows.filter(([, p]) => p === 'true').map(([text]) => text);
    assert.equal(on.length, 1, `${what}: one is chosen`);
    assert.match(on[0], chosen, what);
  };
  const section = (heading) => page.locator('section', { has: page.getByRole('heading', { name: heading, exact: true }) });
  const CHOICES = [
    ['Home', 'home mode switch', () => page.getByRole('group', { name: 'Connection mode' }), /^System proxy/],
    ['Servers', 'servers', () => page.locator('.servers .list'), /^Fastest server/],
    ['Settings', 'settings mode', () => section('Connection mode').locator('.list'), /^System proxy/],
    ['Settings', 'theme', () => page.getByRole('group', { name: 'Theme' }), /^Dark/],
    ['Settings', 'language', () => page.getByRole('group', { name: 'Language' }), /^English/],
  ];
  for (const [tab, what, group, chosen] of CHOICES) {
    await page.locator('.tabs').getByRole('button', { name: tab }).click();
    await group().getByRole('button').first().waitFor();
    await assert_one_pressed(what, group(), chosen);
    assert.equal(await page.locator('main [aria-current]').count(), 0, `${what}: no row claims to be the current page`);
  }

  await page.locator('.tabs').getByRole('button', { name: 'Home' }).click();
  await page.locator('.sub-card').getByRole('button', { name: 'Renew' }).click();
  const sheet = page.getByRole('dialog', { name: 'Choose a plan' });
  await sheet.locator('.buy-pay').waitFor();
  await assert_one_pressed('payment method', sheet.getByRole('group', { name: 'Payment method' }), /^CryptoBot/);
  await assert_one_pressed('term', sheet.getByRole('group', { name: 'Term' }), /^1 month/);
  await assert_one_pressed('plan', plans(sheet), /^Standard/);
  assert.equal(await sheet.locator('[role="tablist"], [role="tab"], [aria-selected]').count(), 0, 'plans are no tabs');
  assert.equal(await sheet.locator('[aria-current]').count(), 0);
  assert.deepEqual(errors, []);
  await context.close();
});

// A long server list: a row out of view reserves the height it has when drawn, so the list is
// as tall as its drawn rows and a scroll moves the content by its own distance. The window's
// engine does not anchor scrolling, so neither does the page here.
test('2,000 servers: the list is as tall as its drawn rows; scrolling up moves the content evenly', async (t) => {
  const NAMES = ['Germany', 'Нидерланды — Амстердам, резервный канал', 'فنلاند هلسینکی', '美国 洛杉矶 高速线路', 'Auto', 'Poland Warsaw'];
  const DESCS = ['', 'fast', 'Без рекламы и ограничений скорости', 'بدون تبلیغات', '游戏专用', ''];
  const FLAGS = ['🇩🇪', '🇳🇱', '🇫🇮', '🇺🇸', '', '🇵🇱'];
  const GROUPS = ['auto', 'countries', 'countries', 'countries', 'games', 'mobile'];
  const servers = Array.from({ length: 2000 }, (_, i) => ({
    id: `row-${i}`,
    name: `${NAMES[i % 6]} ${i}`,
    flag: FLAGS[i % 6],
    description: DESCS[(i * 7) % 6],
    group: GROUPS[i % 6],
    protocol: 'VLESS',
    balancer: false,
    ping: i % 5 === 0 ? null : i % 7 === 0 ? -1 : (i * 37) % 900,
  }));
  const frames = (page) =>
    page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 0)))));
  for (const [i, lang] of LANGS.entries()) {
    const theme = THEMES[i % 2];
    await t.test(`${lang}, ${theme}`, async (st) => {
      const snapshot = shell_snapshot({ servers, selected: 'row-3' });
      snapshot.settings = { ...snapshot.settings, lang, theme };
      const context = await browser.newContext({ viewport: { width: 420, height: 760 }, reducedMotion: 'reduce' });
      // Fonts arrive late, after the rows were first laid out.
      await context.route(/\.woff2$/, (route) => setTimeout(() => route.continue().catch(() => {}), 400));
      await context.addInitScript((snap) => {
        window.webkit = {
          messageHandlers: {
            tuq: {
              postMessage(text) {
                const value = JSON.parse(text).name === 'snapshot' ? snap : null;
                return Promise.resolve(JSON.stringify({ ok: true, value }));
              },
            },
          },
        };
      }, snapshot);
      const page = await context.newPage();
      const errors = [];
      page.on('pageerror', (e) => errors.push(e));
      await page.goto(base);
      await page.locator('.power').waitFor();
      await page.locator('.tabs button').nth(1).click();
      await page.locator('.server-row').nth(1999).waitFor({ state: 'attached' });
      await frames(page);
      await page.evaluate(() => (document.querySelector('main.screen').style.overflowAnchor = 'none'));

      const heights = () =>
        page.evaluate(() => {
          const sum = (sel) => [...document.querySelectorAll(sel)].reduce((n, el) => n + el.getBoundingClientRect().height, 0);
          return { lists: sum('.servers .list'), rows: sum('.server-row') };
        });
      const reserved = await heights();
      // From the end up, 300 px at a time: the row in the middle moves down by 300 px.
      const scroller = page.locator('main.screen');
      await scroller.evaluate((el) => (el.scrollTop = el.scrollHeight));
      await frames(page);
      const moves = [];
      for (let step = 0; step < 12; step++) {
        const before = await scroller.evaluate((el) => {
          const box = el.getBoundingClientRect();
          const row = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2)?.closest('.server-row');
          window.__ref = row;
          return row.getBoundingClientRect().top;
        });
        await scroller.evaluate((el) => el.scrollBy(0, -300));
        await frames(page);
        const after = await page.evaluate(() => window.__ref.getBoundingClientRect().top);
        moves.push(Math.round(after - before));
      }
      st.diagnostic(`300 px up moves the content by ${moves} px`);
      assert.ok(moves.every((m) => Math.abs(m - 300) <= 2), `moves: ${moves}`);
      const end = await heights();
      assert.ok(Math.abs(end.lists - reserved.lists) <= 2, 'the end of the list stays where it was');
      // Every row drawn: the heights they really have.
      const style = await page.addStyleTag({ content: '.server-row { content-visibility: visible !important; }' });
      const drawn = await heights();
      await style.evaluate((el) => el.remove());
      const off = Math.abs(reserved.lists - drawn.rows) / drawn.rows;
      st.diagnostic(`list ${Math.round(reserved.lists)} px, drawn rows ${Math.round(drawn.rows)} px`);
      assert.ok(off <= 0.01, `list ${Math.round(reserved.lists)} px, drawn rows ${Math.round(drawn.rows)} px`);

      // Rows that change out of view (every one gets a latency and a description): the list
      // grows by their new lines, to the height of the drawn rows.
      await scroller.evaluate((el) => (el.scrollTop = 0));
      const grown = servers.map((s, i) => ({ ...s, ping: (i * 13) % 700, description: s.description || 'new line' }));
      await page.evaluate(
        (text) => window.__tuq_event(text),
        JSON.stringify({ event: 'tuq://state', payload: { ...snapshot, servers: grown } }),
      );
      // The rows take the snapshot a few blocks at a time: until the last row has its new line.
      await page.waitForFunction(
        (was) =>
          document.querySelectorAll('.server-row-two').length === 2000 &&
          [...document.querySelectorAll('.servers .list')].reduce((n, el) => n + el.getBoundingClientRect().height, 0) > was * 1.01,
        drawn.rows,
        { timeout: 60_000 },
      );
      await frames(page);
      const again = await heights();
      const style2 = await page.addStyleTag({ content: '.server-row { content-visibility: visible !important; }' });
      const redrawn = await heights();
      await style2.evaluate((el) => el.remove());
      st.diagnostic(`changed: list ${Math.round(again.lists)} px, drawn rows ${Math.round(redrawn.rows)} px`);
      assert.ok(Math.abs(again.lists - redrawn.rows) / redrawn.rows <= 0.01, 'changed rows keep their drawn height');

      // A narrower window: long names have less room.
      await page.setViewportSize({ width: 340, height: 760 });
      await frames(page);
      const narrow = await heights();
      const style3 = await page.addStyleTag({ content: '.server-row { content-visibility: visible !important; }' });
      const narrowDrawn = await heights();
      await style3.evaluate((el) => el.remove());
      assert.ok(Math.abs(narrow.lists - narrowDrawn.rows) / narrowDrawn.rows <= 0.01, 'a new width, the rows\' new heights');
      assert.deepEqual(errors, []);
      await context.close();
    });
  }
});

// Toasts stay above everything: above the tab bar, and just above an open sheet (at the window's
// top edge where a tall sheet leaves no room), never over what the sheet asks for.
const box_of = (locator) => locator.evaluate((el) => el.getBoundingClientRect().toJSON());
const apart = (a, b) => a.bottom <= b.top || b.bottom <= a.top || a.right <= b.left || b.right <= a.left;

test('a toast never covers the fields and hints of the open sheet, in every language', async (t) => {
  for (const lang of LANGS) for (const viewport of [{ width: 420, height: 760 }, { width: 380, height: 640 }]) {
    await t.test(`${lang}, ${viewport.width}×${viewport.height}`, async () => {
      const { page, context, errors } = await open(`?lang=${lang}&signed=1&payerr=1`, { viewport });
      const toast = page.locator('.toast-bad');
      const in_view = async () => {
        const box = await box_of(toast);
        assert.ok(box.top >= 0 && box.bottom <= viewport.height, `the toast is in the window: ${box.top}–${box.bottom}`);
        assert.ok(apart(box, await focus_guard(page)), 'the toast is clear of the focused control');
        return box;
      };

      // Another key: the field and its hint.
      await page.locator('.tabs button').nth(2).click();
      await page.locator('.account .list').first().locator('.row-btn').click();
      const sheet = page.getByRole('dialog');
      await sheet.locator('input').fill('hello world');
      await sheet.locator('button[type="submit"]').click();
      await toast.waitFor();
      const shown = await in_view();
      for (const part of [sheet.locator('input'), sheet.locator('p.muted'), sheet.locator('button[type="submit"]')]) {
        assert.ok(apart(shown, await box_of(part)), `the toast is clear of ${await part.evaluate((el) => el.outerHTML)}`);
      }
      assert.ok(shown.bottom <= (await box_of(sheet)).top, 'the toast sits above the sheet');
      await page.keyboard.press('Escape');
      await sheet.waitFor({ state: 'detached' });
      // No sheet: back above the tab bar.
      await page.waitForFunction(() => {
        const toast = document.querySelector('.toast');
        return !toast || toast.getBoundingClientRect().bottom <= document.querySelector('.tabs').getBoundingClientRect().top;
      });

      // The buy sheet, tall: a provider that fails while its choices are open.
      await page.locator('.tabs button').nth(0).click();
      await page.locator('.sub-card .btn').click();
      await sheet.locator('.buy-pay').waitFor();
      await toast.waitFor({ state: 'detached', timeout: 10_000 });
      await sheet.locator('.buy-pay').click();
      await toast.waitFor();
      const over = await in_view();
      assert.ok(apart(over, await box_of(sheet.locator('.sheet-body'))), 'the toast is clear of the buy sheet\'s choices');
      assert.deepEqual(errors, []);
      await context.close();
    });
  }
});

// Focus after in-place actions: on the control used, or where it is gone, on the heading or
// summary line of what replaced it (never a control that acts); a busy button keeps focus and
// ignores presses.
const active = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    return { tag: el.tagName, text: el.textContent.trim(), label: el.getAttribute('aria-label'), type: el.getAttribute('type') };
  });

test('focus after in-place actions', async (t) => {
  await t.test('the power button keeps focus while connecting and after', async () => {
    const { page, context, errors } = await open('?lang=en');
    const power = page.locator('.power');
    await power.focus();
    await page.keyboard.press('Enter');
    await page.locator('.status-line', { hasText: 'Connecting…' }).waitFor();
    assert.ok(await focused(power), 'focus stays while connecting');
    assert.equal(await power.getAttribute('aria-disabled'), 'true');
    assert.equal(await power.getAttribute('aria-busy'), 'true');
    await page.keyboard.press('Enter');
    await page.keyboard.press('Space');
    await page.locator('.status-line', { hasText: 'Connected' }).waitFor();
    assert.equal((await calls(page, 'connect')).length, 1, 'a busy button ignores presses');
    assert.ok(await focused(power), 'focus stays once connected');
    assert.equal(await power.getAttribute('aria-disabled'), null);
    await page.keyboard.press('Enter');
    await wait_call(page, 'disconnect');
    await page.locator('.status-line', { hasText: 'Not connected' }).waitFor();
    assert.ok(await focused(power));
    assert.deepEqual(errors, []);
    await context.close();
  });

  await t.test('welcome: a key and Enter, then the home screen\'s heading', async () => {
    await empty_clipboard();
    const { page, context, errors } = await open('?state=welcome&lang=en');
    const input = page.getByLabel('Subscription key');
    const add = page.getByRole('button', { name: 'Add subscription' });
    // A refused key: the busy button keeps focus.
    await input.fill('hello world');
    await add.focus();
    await page.keyboard.press('Enter');
    await page.keyboard.press('Enter');
    await page.locator('.toast-bad').waitFor();
    assert.ok(await focused(add), 'the button keeps focus');
    assert.equal((await calls(page, 'add_subscription')).length, 1, 'a busy button ignores presses');
    await input.fill(`https://${SUB_HOST}/FocusKey1`);
    await input.focus();
    await page.keyboard.press('Enter');
    await page.locator('.power').waitFor();
    assert.ok(await focused(page.getByRole('heading', { name: 'Tuq VPN', level: 1 })), `focus: ${JSON.stringify(await active(page))}`);
    assert.deepEqual(errors, []);
    await context.close();
  });

  await t.test('account: signing in, unlinking a device, signing out', async () => {
    const { page, context, errors } = await open('?lang=en');
    await page.locator('.tabs').getByRole('button', { name: 'Account' }).click();
    await page.getByLabel('E-mail').fill('user@example.com');
    await page.getByLabel('Password').fill('secret');
    await page.keyboard.press('Enter');
    const unlink = page.locator('.device-row').getByRole('button', { name: 'Unlink' });
    await unlink.nth(1).waitFor();
    const line = (text) => page.locator('.acct-me .row', { hasText: text });
    assert.ok(await focused(line('user@example.com')), `signed in: the account's line, not ${JSON.stringify(await active(page))}`);

    await unlink.first().focus();
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelectorAll('.device-row').length === 2);
    assert.ok(await focused(line('2 of 3')), `unlinked: the device count, not ${JSON.stringify(await active(page))}`);

    const signout = page.getByRole('button', { name: 'Sign out' });
    await signout.focus();
    await page.keyboard.press('Enter');
    await page.getByLabel('E-mail').waitFor();
    assert.ok(await focused(page.getByRole('heading', { name: 'Sign in' })), `signed out: the form's heading, not ${JSON.stringify(await active(page))}`);
    assert.deepEqual(errors, []);
    await context.close();
  });

  await t.test('the free trial opens the home screen on its heading', async () => {
    await empty_clipboard();
    const { page, context, errors } = await open('?state=welcome&lang=en&signed=1');
    await page.locator('.tabs').getByRole('button', { name: 'Account' }).click();
    const trial = page.getByRole('button', { name: /free/i });
    await trial.focus();
    await page.keyboard.press('Enter');
    await page.locator('.power').waitFor();
    assert.ok(await focused(page.getByRole('heading', { name: 'Tuq VPN', level: 1 })), `focus: ${JSON.stringify(await active(page))}`);
    assert.deepEqual(errors, []);
    await context.close();
  });

  await t.test('a busy latency check keeps focus', async () => {
    const { page, context, errors } = await open('?lang=en');
    await page.locator('.tabs').getByRole('button', { name: 'Servers' }).click();
    const ping = page.locator('.servers .head-actions .btn');
    await ping.focus();
    await page.keyboard.press('Enter');
    await page.getByRole('button', { name: 'Checking…' }).waitFor();
    assert.ok(await focused(ping));
    assert.equal(await ping.getAttribute('aria-busy'), 'true');
    await page.keyboard.press('Enter');
    await page.getByRole('button', { name: 'Check ping' }).waitFor();
    assert.ok(await focused(ping));
    assert.equal((await calls(page, 'ping_all')).length, 1, 'a busy button ignores presses');
    assert.deepEqual(errors, []);
    await context.close();
  });

  await t.test('"Unblock internet" gone: the status line takes focus', async () => {
    const blocked = shell_snapshot();
    blocked.status = { ...blocked.status, blocked: true };
    const context = await browser.newContext({ viewport: { width: 420, height: 760 }, reducedMotion: 'reduce' });
    await context.addInitScript((snap) => {
      window.__sent = [];
      window.webkit = {
        messageHandlers: {
          tuq: {
            postMessage(text) {
              window.__sent.push(text);
              const value = JSON.parse(text).name === 'snapshot' ? snap : null;
              return Promise.resolve(JSON.stringify({ ok: true, value }));
            },
          },
        },
      };
    }, blocked);
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e));
    await page.goto(base);
    const unblock = page.getByRole('button', { name: 'Unblock internet' });
    await unblock.focus();
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => window.__sent.some((x) => x.includes('"disconnect"')));
    const payload = { ...blocked, status: { ...blocked.status, blocked: false } };
    await page.evaluate((text) => window.__tuq_event(text), JSON.stringify({ event: 'tuq://state', payload }));
    await unblock.waitFor({ state: 'detached' });
    assert.ok(await focused(page.locator('.status-line')), `focus: ${JSON.stringify(await active(page))}`);
    assert.deepEqual(errors, []);
    await context.close();
  });
});

// The page inside a stand-in shell that answers `snapshot` with the given one and every other
// command with null; the commands sent are kept in window.__sent.
async function open_shell(snapshot, viewport = { width: 420, height: 760 }) {
  const context = await browser.newContext({ viewport, reducedMotion: 'reduce' });
  await context.addInitScript((snap) => {
    window.__sent = [];
    window.webkit = {
      messageHandlers: {
        tuq: {
          postMessage(text) {
            window.__sent.push(text);
            const value = JSON.parse(text).name === 'snapshot' ? snap : null;
            return Promise.resolve(JSON.stringify({ ok: true, value }));
          },
        },
      },
    };
  }, snapshot);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  await page.goto(base);
  await page.locator('.app').waitFor();
  return { page, context, errors };
}

// The window's smallest size (the native window's minimum).
const SMALLEST = { width: 380, height: 640 };

// A PNG screenshot as rows of RGBA pixels (8-bit colour, no interlacing: what chromium writes).
function png_pixels(buffer) {
  let at = 8;
  let width = 0;
  let height = 0;
  let channels = 4;
  const data = [];
  while (at < buffer.length) {
    const size = buffer.readUInt32BE(at);
    const type = buffer.toString('latin1', at + 4, at + 8);
    const body = buffer.subarray(at + 8, at + 8 + size);
    if (type === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      channels = { 2: 3, 6: 4 }[body[9]];
      assert.ok(body[8] === 8 && channels && body[12] === 0, 'an 8-bit RGB(A) picture');
    } else if (type === 'IDAT') data.push(body);
    at += 12 + size;
  }
  const raw = inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const rows = [];
  let prev = new Uint8Array(stride);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = Uint8Array.from(raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1)));
    for (let i = 0; i < stride; i++) {
      const a = i >= channels ? line[i - channels] : 0;
      const b = prev[i];
      const c = i >= channels ? prev[i - channels] : 0;
      const p = a + b - c;
      const pa = Math.abs(p - a);
      const pb = Math.abs(p - b);
      const pc = Math.abs(p - c);
      const pred = [0, a, b, (a + b) >> 1, pa <= pb && pa <= pc ? a : pb <= pc ? b : c][filter];
      line[i] = (line[i] + pred) & 255;
    }
    rows.push(line);
    prev = line;
  }
  return { width, height, channels, rows };
}

// The columns (in CSS pixels from the element's left edge) where the element looks different
// with `change` applied than without.
async function drawn_apart(locator, change) {
  const shot = async (on) => {
    await locator.evaluate(change, on);
    return png_pixels(await locator.screenshot({ animations: 'disabled', scale: 'css' }));
  };
  const a = await shot(true);
  const b = await shot(false);
  await locator.evaluate(change, true);
  const columns = [];
  for (let x = 0; x < Math.min(a.width, b.width); x++) {
    let differs = false;
    for (let y = 0; y < Math.min(a.height, b.height) && !differs; y++) {
      for (let c = 0; c < 3; c++) differs ||= Math.abs(a.rows[y][x * a.channels + c] - b.rows[y][x * b.channels + c]) > 24;
    }
    if (differs) columns.push(x);
  }
  return columns;
}

// Long names and descriptions in both directions and mixed, each too long for one line.
const CUT_TEXTS = [
  'Frankfurt am Main Germany premium backbone 10 Gbit/s line',
  'فرانکفورت آلمان سرور پرسرعت اختصاصی شماره ده برای بازی',
  'Frankfurt am Main فرانکفورت آلمان سرور اختصاصی شماره ده',
  'فرانکفورت آلمان Frankfurt am Main premium backbone line',
  '德国 法兰克福 高速专线 游戏加速 低延迟 稳定 备用线路 一号 二号 三号',
  'Германия, Франкфурт-на-Майне — резервный канал высокой скорости',
];
const rtl_text = (text) => /[\p{Script=Arabic}\p{Script=Hebrew}]/u.test(text.match(/\p{L}/u)[0]);

test('cut names and descriptions start at their own start and end with "…" at their own end, in every page, and show whole on hover', async (t) => {
  const servers = CUT_TEXTS.map((name, i) => ({
    id: `cut-${i}`,
    name,
    flag: '',
    description: CUT_TEXTS[(i + 1) % CUT_TEXTS.length],
    group: 'countries',
    protocol: 'VLESS',
    balancer: false,
    ping: 40 + i,
  }));
  servers.push({ ...servers[0], id: 'short', name: 'Oslo', description: '' });
  for (const lang of LANGS) {
    await t.test(lang, async () => {
      const snapshot = shell_snapshot({ servers, selected: 'cut-0' });
      snapshot.settings = { ...snapshot.settings, lang };
      const { page, context, errors } = await open_shell(snapshot, SMALLEST);
      await page.locator('.tabs button').nth(1).click();
      const texts = page.locator('.server-row .row-title, .server-row .row-sub');
      await texts.nth(2 * CUT_TEXTS.length - 1).waitFor();
      for (let i = 0; i < 2 * CUT_TEXTS.length; i++) {
        const part = texts.nth(i);
        await part.scrollIntoViewIfNeeded();
        const g = await part.evaluate((el) => {
          const text = el.firstChild;
          const box = el.getBoundingClientRect();
          const range = document.createRange();
          const glyphs = [];
          for (let k = 0; k < text.length; k++) {
            range.setStart(text, k);
            range.setEnd(text, k + 1);
            const r = range.getBoundingClientRect();
            if (r.width > 0) glyphs.push({ k, left: r.left, right: r.right });
          }
          const canvas = document.createElement('canvas').getContext('2d');
          canvas.font = getComputedStyle(el).font;
          return { text: text.data, left: box.left, right: box.right, cut: el.scrollWidth > el.clientWidth, glyphs, dots: canvas.measureText('…').width };
        });
        const rtl = rtl_text(g.text);
        const what = `${lang}: ${JSON.stringify(g.text)}`;
        assert.ok(g.cut, `${what} is cut`);
        // Measured from the text's own start edge towards its end.
        const start = rtl ? g.right : g.left;
        const end = rtl ? g.left : g.right;
        const from_start = (x) => (rtl ? start - x : x - start);
        const length = Math.abs(end - start);
        const first = g.glyphs.find((x) => x.k === 0);
        assert.ok(Math.abs(from_start(rtl ? first.right : first.left)) <= 1.5, `${what}: the first glyph at the start edge`);
        const near = g.glyphs.map((x) => [from_start(x.left), from_start(x.right)].sort((a, b) => a - b));
        assert.ok(near.every(([a]) => a >= -1.5), `${what}: nothing runs out at the start`);
        assert.ok(near.some(([, b]) => b > length + 1), `${what}: the text runs out at its end`);
        // The ellipsis: against the same text clipped without one, the picture differs at the
        // end edge (where "…" is drawn) and not at the start edge.
        const columns = (await drawn_apart(part, (el, on) => (el.style.textOverflow = on ? '' : 'clip'))).map((x) =>
          rtl ? length - x : x,
        );
        const reach = g.dots + 4;
        const where = `columns ${Math.min(...columns)}–${Math.max(...columns)} of ${Math.round(length)}`;
        assert.ok(columns.some((x) => x >= length - reach), `${what}: "…" drawn at the end edge (${where})`);
        assert.ok(columns.every((x) => x > reach), `${what}: nothing drawn over the start (${where})`);
      }
      // Whole on hover while cut, and whole in the row's accessible name; the rows keep their height.
      for (let i = 0; i < 2 * CUT_TEXTS.length; i++) {
        const part = texts.nth(i);
        const text = await part.textContent();
        await part.hover();
        assert.equal(await part.getAttribute('title'), text, `${lang}: ${JSON.stringify(text)} shows whole on hover`);
        const row = page.locator('.server-row').nth(i >> 1).and(page.getByRole('button', { name: text }));
        assert.equal(await row.count(), 1, `${lang}: the row's accessible name holds ${text}`);
      }
      const short = page.locator('.server-row', { hasText: 'Oslo' });
      await short.locator('.row-title').hover();
      assert.equal(await short.locator('.row-title').getAttribute('title'), null, 'a name that fits has no tooltip');
      const heights = await page.locator('.server-row').evaluateAll((rows) => rows.map((r) => r.getBoundingClientRect().height));
      assert.deepEqual(heights, [...CUT_TEXTS.map(() => 61), 56]);
      assert.deepEqual(errors, []);
      await context.close();
    });
  }
});

// Calls that change something: every command but the reads, every back-end call but GET.
const READS = new Set(['snapshot', 'take_pending_link', 'set_tray_labels', 'find_link', 'set_frozen', 'update_check']);
const writes = async (page) =>
  (await calls(page)).filter((c) => !READS.has(c.name) && c.args?.method !== 'GET').map((c) => JSON.stringify(c));
// Key handlers have run, and the calls they started are recorded.
const settle = (page) =>
  page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 0)))));
const on_landing = (page) => page.evaluate(() => document.activeElement?.matches('h1,h2,h3,[data-landing]') === true);

// Each place where the page moves focus after an in-place change: the change by keyboard, then
// Enter again and again. Focus is on a heading or summary line, and nothing is sent.
const FOCUS_PLACES = [
  {
    what: 'signed in with Enter',
    query: '?lang=en',
    change: async (page) => {
      await page.locator('.tabs').getByRole('button', { name: 'Account' }).click();
      await page.getByLabel('E-mail').fill('user@example.com');
      await page.getByLabel('Password').fill('secret');
      await page.keyboard.press('Enter');
      await page.locator('.device-row').nth(2).waitFor();
    },
  },
  {
    what: 'a device unlinked',
    query: '?lang=en&signed=1',
    change: async (page) => {
      await page.locator('.tabs').getByRole('button', { name: 'Account' }).click();
      await page.locator('.device-row').getByRole('button', { name: 'Unlink' }).first().focus();
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => document.querySelectorAll('.device-row').length === 2);
    },
  },
  {
    what: 'signed out',
    query: '?lang=en&signed=1',
    change: async (page) => {
      await page.locator('.tabs').getByRole('button', { name: 'Account' }).click();
      await page.getByRole('button', { name: 'Sign out' }).focus();
      await page.keyboard.press('Enter');
      await page.getByLabel('E-mail').waitFor();
    },
  },
  {
    what: 'a key added on the welcome screen',
    query: '?state=welcome&lang=en',
    change: async (page) => {
      await page.getByLabel('Subscription key').fill(`https://${SUB_HOST}/EnterKey1`);
      await page.keyboard.press('Enter');
      await page.locator('.power').waitFor();
    },
  },
  {
    what: 'the free trial taken',
    query: '?state=welcome&lang=en&signed=1',
    change: async (page) => {
      await page.locator('.tabs').getByRole('button', { name: 'Account' }).click();
      await page.getByRole('button', { name: /free/i }).focus();
      await page.keyboard.press('Enter');
      await page.locator('.power').waitFor();
    },
  },
  {
    what: 'unfrozen',
    query: '?state=frozen&lang=en&signed=1',
    change: async (page) => {
      await page.locator('.frozen-card').getByRole('button', { name: 'Unfreeze' }).focus();
      await page.keyboard.press('Enter');
      await page.locator('.sub-card').waitFor();
    },
  },
  {
    what: 'an app taken off the split list',
    query: '?lang=en',
    change: async (page) => {
      await page.locator('.tabs').getByRole('button', { name: 'Settings' }).click();
      await page.locator('.row', { hasText: 'Add an app' }).click();
      const remove = page.locator('.row', { hasText: '/usr/games/game' }).getByRole('button', { name: 'Delete' });
      await remove.focus();
      await page.keyboard.press('Enter');
      await remove.waitFor({ state: 'detached' });
    },
  },
  {
    what: 'a payment started: the sheet shows its next stage',
    query: '?lang=en&signed=1',
    change: async (page) => {
      await page.locator('.sub-card').getByRole('button', { name: 'Renew' }).click();
      await page.locator('.buy-pay').focus();
      await page.keyboard.press('Enter');
      await page.getByText('Waiting for the payment…').waitFor();
    },
  },
];

test('Enter after focus placed by the page changes nothing', async (t) => {
  for (const place of FOCUS_PLACES) {
    await t.test(place.what, async () => {
      await empty_clipboard();
      const { page, context, errors } = await open(place.query);
      await place.change(page);
      await settle(page);
      const landed = await on_landing(page);
      const at = await active(page);
      const before = await writes(page);
      for (let i = 0; i < 4; i++) {
        await page.keyboard.press('Enter');
        await settle(page);
      }
      assert.deepEqual((await writes(page)).slice(before.length), [], `Enter sent nothing (focus was on ${JSON.stringify(at)})`);
      assert.ok(landed, `focus on a heading or summary line, not ${JSON.stringify(at)}`);
      assert.deepEqual(errors, []);
      await context.close();
    });
  }

  await t.test('"Unblock internet" gone', async () => {
    const blocked = shell_snapshot();
    blocked.status = { ...blocked.status, blocked: true };
    const { page, context, errors } = await open_shell(blocked);
    await page.getByRole('button', { name: 'Unblock internet' }).focus();
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => window.__sent.some((x) => x.includes('"disconnect"')));
    const payload = { ...blocked, status: { ...blocked.status, blocked: false } };
    await page.evaluate((text) => window.__tuq_event(text), JSON.stringify({ event: 'tuq://state', payload }));
    await page.getByRole('button', { name: 'Unblock internet' }).waitFor({ state: 'detached' });
    const landed = await on_landing(page);
    const at = await active(page);
    const sent = await page.evaluate(() => window.__sent.length);
    for (let i = 0; i < 4; i++) {
      await page.keyboard.press('Enter');
      await settle(page);
    }
    assert.deepEqual(await page.evaluate((n) => window.__sent.slice(n), sent), [], `Enter sent nothing (focus was on ${JSON.stringify(at)})`);
    assert.ok(landed, `focus: ${JSON.stringify(at)}`);
    assert.deepEqual(errors, []);
    await context.close();
  });
});

// What assistive technology gets: one live region for toasts from the start, stepper buttons
// named in the page's language, and the page keys on the current screen.
const STEPPER_NAMES = {
  ru: ['Меньше устройств', 'Больше устройств'],
  en: ['Fewer devices', 'More devices'],
  fa: ['دستگاه کمتر', 'دستگاه بیشتر'],
  zh: ['减少设备', '增加设备'],
};

test('assistive technology: the toast\'s live region, the stepper\'s names, the page keys', async (t) => {
  for (const lang of LANGS) {
    await t.test(lang, async () => {
      const { page, context, errors } = await open(`?lang=${lang}&signed=1`, { viewport: SMALLEST });

      // One live region, there before the first toast and still there after it.
      const region = page.locator('[aria-live]');
      assert.equal(await region.count(), 1, 'a live region from the start');
      assert.equal(await region.getAttribute('role'), 'status');
      assert.equal(await region.textContent(), '');
      await region.evaluate((el) => (el.__first = true));
      await page.locator('.tabs button').nth(2).click();
      await page.locator('.account .list .row').first().getByRole('button').click();
      await region.locator('.toast').waitFor();
      assert.ok(await region.evaluate((el) => el.__first === true && el.textContent !== ''), 'the same region holds the text');
      await region.locator('.toast').waitFor({ state: 'detached', timeout: 10_000 });
      assert.ok(await region.evaluate((el) => el.__first === true && el.isConnected));

      // The stepper says what its buttons do.
      await page.locator('.tabs button').nth(0).click();
      await page.locator('.sub-card .btn').click();
      const sheet = page.getByRole('dialog');
      await sheet.locator('.stepper').waitFor();
      const [less, more] = STEPPER_NAMES[lang];
      assert.equal(await sheet.locator('.stepper').getByRole('button', { name: less, exact: true }).count(), 1, less);
      assert.equal(await sheet.locator('.stepper').getByRole('button', { name: more, exact: true }).count(), 1, more);
      await page.keyboard.press('Escape');
      await sheet.waitFor({ state: 'detached' });

      // Home, End, Page Up and Page Down scroll the servers while focus is on the tab bar, or
      // nowhere.
      await page.locator('.tabs button').nth(1).click();
      await page.locator('.server-row').first().waitFor();
      const screen = page.locator('main.screen');
      const top = () => screen.evaluate((el) => el.scrollTop);
      const bottom = await screen.evaluate((el) => el.scrollHeight - el.clientHeight);
      assert.ok(bottom > 100, 'the list is longer than the window');
      assert.ok(await focused(page.locator('.tabs button').nth(1)), 'focus on the tab bar');
      await page.keyboard.press('End');
      await page.waitForFunction((b) => Math.abs(document.querySelector('main.screen').scrollTop - b) <= 1, bottom);
      await page.keyboard.press('PageUp');
      await page.waitForFunction((b) => document.querySelector('main.screen').scrollTop < b - 100, bottom);
      await page.evaluate(() => document.activeElement.blur());
      await page.keyboard.press('Home');
      await page.waitForFunction(() => document.querySelector('main.screen').scrollTop === 0);
      await page.keyboard.press('PageDown');
      await page.waitForFunction(() => document.querySelector('main.screen').scrollTop > 100);

      assert.deepEqual(errors, []);
      await context.close();
    });
  }

  await t.test('a field keeps the keys for its caret', async () => {
    await empty_clipboard();
    const { page, context, errors } = await open('?state=welcome&lang=en', { viewport: { width: 380, height: 420 } });
    const screen = page.locator('main.screen');
    assert.ok(await screen.evaluate((el) => el.scrollHeight > el.clientHeight + 100), 'the screen scrolls');
    const input = page.getByLabel('Subscription key');
    await input.fill('abc');
    await page.keyboard.press('Home');
    assert.equal(await input.evaluate((el) => el.selectionStart), 0);
    await page.keyboard.press('End');
    assert.equal(await input.evaluate((el) => el.selectionStart), 3);
    await settle(page);
    assert.equal(await screen.evaluate((el) => el.scrollTop), 0, 'the screen stays');
    assert.deepEqual(errors, []);
    await context.close();
  });
});

// The focused control with its labels and the texts that describe it.
const focus_guard = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    const ids = `${el.getAttribute('aria-labelledby') ?? ''} ${el.getAttribute('aria-describedby') ?? ''}`.split(/\s+/);
    const parts = [el, ...(el.labels ?? []), ...ids.filter(Boolean).map((id) => document.getElementById(id))];
    const boxes = parts.filter(Boolean).map((p) => p.getBoundingClientRect());
    return {
      what: el.outerHTML.slice(0, 80),
      top: Math.min(...boxes.map((b) => b.top)),
      bottom: Math.max(...boxes.map((b) => b.bottom)),
      left: Math.min(...boxes.map((b) => b.left)),
      right: Math.max(...boxes.map((b) => b.right)),
    };
  });

test('a toast never covers the focused control, its label or its hint, without a sheet', async (t) => {
  for (const lang of LANGS) {
    for (const viewport of [SMALLEST, { width: 420, height: 760 }]) {
      await t.test(`${lang}, ${viewport.width}×${viewport.height}`, async () => {
        const { page, context, errors } = await open(`?lang=${lang}`, { viewport });
        const toast = page.locator('.toast-bad');
        const clear = async (when) => {
          await settle(page);
          const box = await box_of(toast);
          const guard = await focus_guard(page);
          assert.ok(box.top >= 0 && box.bottom <= viewport.height, `${when}: the toast is in the window`);
          assert.ok(apart(box, guard), `${when}: the toast (${box.top}–${box.bottom}) is clear of ${guard.what} (${guard.top}–${guard.bottom})`);
        };
        // The focused control where the toast would stand: at the foot of the screen.
        const to_foot = () => page.evaluate(() => document.activeElement.scrollIntoView({ block: 'end' }));
        const to_head = () => page.evaluate(() => document.activeElement.scrollIntoView({ block: 'start' }));
        // Signing in without a password, by Enter in the password field.
        await page.locator('.tabs button').nth(2).click();
        await page.locator('input[type="email"]').fill('user@example.com');
        await page.locator('input[type="password"]').focus();
        await to_foot();
        await page.keyboard.press('Enter');
        await toast.waitFor();
        await clear('the password field at the foot');
        await to_head();
        await clear('the password field scrolled to the head');
        // Focus moves on while the toast is shown.
        await page.keyboard.press('Tab');
        await to_foot();
        await clear('the sign-in button at the foot');
        await page.keyboard.press('Shift+Tab');
        await clear('the password field again');
        assert.deepEqual(errors, []);
        await context.close();
      });
    }
  }
});

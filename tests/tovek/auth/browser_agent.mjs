#!/usr/bin/env node
// A person at a headless Chromium: waits for the URL that the desktop's URL opener hands over
// (open_in_agent.sh writes it to <inbox>/url), opens it, signs in at the test provider's form as
// "alice", answers the consent page, and reports the page the sign-in ends on.
//
// Usage: node browser_agent.mjs --inbox DIR [--consent allow|deny] [--tamper-state] [--reload]
// Prints JSON lines: {"event":"ready"}, {"event":"page","url":...,"text":...}; with --reload,
// {"event":"reload","text":...} for a second tab on the same callback URL; with --tamper-state
// (the provider is sent a forged state, so the callback carries it), {"event":"retry","text":...}
// for the same callback URL with the real state put back. Exits when done (status 1 on failure).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const peers = process.env.TOVEK_TEST_PEERS || path.join(here, '../../../tools/test-peers');
const { chromium } = await import(path.join(peers, 'node_modules/playwright-core/index.mjs'));

const { values: opt } = parseArgs({
  options: {
    inbox: { type: 'string' },
    consent: { type: 'string', default: 'allow' },
    'tamper-state': { type: 'boolean', default: false },
    reload: { type: 'boolean', default: false },
  },
});
const say = (o) => process.stdout.write(`${JSON.stringify(o)}\n`);

const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'tovek-browser-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.TOVEK_TEST_CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
const finish = async (code) => {
  await context.close().catch(() => {});
  try {
    fs.rmSync(profile, { recursive: true, force: true, maxRetries: 5 });
  } catch {
    // a crash reporter may still be writing; the directory is in the temp folder anyway
  }
  process.exit(code);
};
for (const sig of ['SIGTERM', 'SIGINT']) process.on(sig, () => finish(0));

try {
  say({ event: 'ready' });
  const inbox = path.join(opt.inbox, 'url');
  const deadline = Date.now() + 60000;
  while (!fs.existsSync(inbox)) {
    if (Date.now() > deadline) throw new Error('no URL was opened');
    await new Promise((r) => setTimeout(r, 50));
  }
  const url = new URL(fs.readFileSync(inbox, 'utf8').trim());
  const realState = url.searchParams.get('state');
  if (opt['tamper-state']) url.searchParams.set('state', 'tampered-by-the-test');

  const page = context.pages()[0] || await context.newPage();
  let second = null;
  const isCallback = (u) => /^http:\/\/127\.0\.0\.1:\d+\/callback\?/.test(u);
  if (opt.reload) {
    // As soon as the first tab follows the redirect to the callback, a second tab loads the same
    // URL, as a reload does while the app is still finishing the sign-in. Without its cache: with
    // it, the browser lets only one request per URL go out at a time, and the second would reach
    // the listener only once the first had been answered (and the listener closed).
    page.on('request', (req) => {
      if (second || !isCallback(req.url())) return;
      second = context.newPage().then(async (tab) => {
        const cdp = await context.newCDPSession(tab);
        await cdp.send('Network.enable');
        await cdp.send('Network.setCacheDisabled', { cacheDisabled: true });
        await tab.goto(req.url()).catch(() => {});
        return tab;
      });
    });
  }
  const shown = async (tab) => {
    await tab.waitForURL(isCallback);
    await tab.waitForSelector('p');
    return tab;
  };
  await page.goto(url.toString());
  await page.fill('input[name=login]', 'alice');
  await page.click('button:has-text("Sign in")');
  // The navigation this starts ends on the callback, whose answer may be held (see below): the
  // click itself must not wait for it.
  await page.click(opt.consent === 'deny' ? 'button:has-text("Deny")' : 'button:has-text("Allow")',
    { noWaitAfter: true });
  if (opt.reload) {
    // One tab is held in the code exchange (client "tovek-held"); once the other has its answer,
    // the provider may finish the exchange.
    while (!second) await new Promise((r) => setTimeout(r, 20));
    await Promise.race([shown(page), second.then(shown)]);
    await fetch(`${url.origin}/test/release-exchanges`, { method: 'POST' });
  }
  await shown(page);
  say({ event: 'page', url: page.url(), text: await page.textContent('p') });
  if (second) {
    const tab = await shown(await second);
    say({ event: 'reload', text: await tab.textContent('p') });
  }
  if (opt['tamper-state']) {
    const real = new URL(page.url());
    real.searchParams.set('state', realState);
    await page.goto(real.toString());
    await page.waitForSelector('p');
    say({ event: 'retry', text: await page.textContent('p') });
  }
  await finish(0);
} catch (err) {
  let where = '';
  for (const p of context.pages()) where += ` [${p.url()}: ${(await p.content().catch(() => '')).slice(0, 300)}]`;
  say({ event: 'error', text: String(err.message || err) + where });
  await finish(1);
}

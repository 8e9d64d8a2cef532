// Test harness: serves a built page folder on loopback, drives Debian's
// Chromium, and gives each page a fake shell bridge that records the calls
// and answers them as the test scripts.
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { join, normalize, sep } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { chromium } from 'playwright-core';

const types = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8' };

export async function serve(dir) {
  const server = createServer(async (req, res) => {
    const path = new URL(req.url ?? '/', 'http://x').pathname;
    const file = normalize(join(dir, path === '/' ? 'index.html' : path));
    if (!file.startsWith(dir + sep)) {
      res.writeHead(403).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, { 'content-type': types[file.slice(file.lastIndexOf('.'))] ?? 'application/octet-stream' });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}/`, close: () => new Promise((r) => server.close(r)) };
}

export async function launch() {
  return chromium.launch({ executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium' });
}

// Runs in the page before its script: the bridge the shell would define.
function installFakeBridge(init) {
  const listeners = {};
  const script = {};
  const held = {};
  const calls = [];
  let current = init.state ?? null;
  const answer = (method, args) => {
    const queued = script[method]?.shift();
    if (queued !== undefined) return queued;
    switch (method) {
      case 'State':
        return current === null ? { hold: true } : { value: current };
      case 'SetLanguage':
        return { value: { ...current, language: args[0] } };
      case 'ConsentText':
        return { value: 'The consent text.\n\n  1. Indented line.' };
      default:
        return { value: { ok: true } };
    }
  };
  window.__fake = {
    calls,
    script,
    emit(event, data) {
      if (event === 'state') current = data;
      for (const cb of listeners[event] ?? []) cb(data);
    },
    release(method, value) {
      held[method].shift().resolve(value);
    },
  };
  if (!init.bridge) return;
  window.corvaneBridge = {
    call(method, ...args) {
      calls.push({ method, args: JSON.parse(JSON.stringify(args)) });
      const a = answer(method, args);
      if (a.hold) return new Promise((resolve, reject) => (held[method] ??= []).push({ resolve, reject }));
      if (a.reject !== undefined) return Promise.reject(new Error(a.reject));
      return Promise.resolve(JSON.parse(JSON.stringify(a.value)));
    },
    on(event, cb) {
      (listeners[event] ??= []).push(cb);
    },
  };
}

// The instant the page's clock stands at; it moves only when a test runs it.
export const NOW = new Date('2026-03-09T14:05:10Z');

export class Fake {
  constructor(page) {
    this.page = page;
  }
  emit(payload) {
    return this.page.evaluate((p) => window.__fake.emit('state', p), payload);
  }
  // Queues answers for a method: {value}, {reject: text} or {hold: true}.
  script(method, ...answers) {
    return this.page.evaluate(([m, a]) => (window.__fake.script[m] ??= []).push(...a), [method, answers]);
  }
  release(method, value) {
    return this.page.evaluate(([m, v]) => window.__fake.release(m, v), [method, value]);
  }
  async calls(method) {
    const all = await this.page.evaluate(() => window.__fake.calls);
    return method === undefined ? all : all.filter((c) => c.method === method).map((c) => c.args);
  }
  // The arguments of the first call of method after `after` earlier ones.
  async nextCall(method, after = 0) {
    let args;
    await until(async () => {
      const c = await this.calls(method);
      args = c[after];
      return c.length > after;
    }, `a call of ${method}`);
    return args;
  }
}

// Opens the page with a fake bridge. state: the answer to State (undefined:
// State never answers); bridge false: no bridge at all.
export async function openPage(browser, base, { state, bridge = true, colorScheme = 'light', errors = [] } = {}) {
  const context = await browser.newContext({
    viewport: { width: 560, height: 720 },
    colorScheme,
    timezoneId: 'UTC',
    locale: 'en-US',
  });
  const page = await context.newPage();
  page.on('pageerror', (e) => errors.push(e));
  await page.clock.install({ time: new Date(NOW.getTime() - 60_000) });
  await page.clock.pauseAt(NOW);
  await page.addInitScript(installFakeBridge, { state, bridge });
  await page.goto(base);
  return { page, fake: new Fake(page), close: () => context.close() };
}

// Polls a condition until it holds; fails after a generous limit, which only
// a fault can reach.
export async function until(cond, what, limitMs = 15_000) {
  const end = Date.now() + limitMs;
  let last;
  for (;;) {
    try {
      if (await cond()) return;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last ? ': ' + last.message : ''}`);
    await sleep(20);
  }
}

const squash = (s) => (s ?? '').replace(/\s+/g, ' ').trim();

// Waits until the locator's text is exactly want (white space squashed).
export async function expectText(locator, want) {
  let got;
  await until(async () => {
    got = squash(await locator.textContent({ timeout: 1000 }));
    return got === want;
  }, `text ${JSON.stringify(want)}`).catch((e) => {
    throw new Error(`${e.message}; last text ${JSON.stringify(got)}`);
  });
}

export async function expectTexts(locator, want) {
  let got;
  await until(async () => {
    // innerText: the words of separate blocks stay apart.
    got = (await locator.evaluateAll((els) => els.map((e) => e.innerText))).map(squash);
    return JSON.stringify(got) === JSON.stringify(want);
  }, `texts ${JSON.stringify(want)}`).catch((e) => {
    throw new Error(`${e.message}; last ${JSON.stringify(got)}`);
  });
}

export async function expectAttr(locator, name, want) {
  let got;
  await until(async () => {
    got = await locator.getAttribute(name, { timeout: 1000 });
    return got === want;
  }, `${name}=${JSON.stringify(want)}`).catch((e) => {
    throw new Error(`${e.message}; last ${JSON.stringify(got)}`);
  });
}

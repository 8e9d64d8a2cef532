// The page in a real Chromium, with a fake shell bridge: what it shows for
// the payloads the shell sends and what it calls for the owner's actions.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { expectAttr, expectText, expectTexts, launch, NOW, openPage, serve, until } from './harness.mjs';
import { evenings, grid, payload, stoppedView, view } from './payload.mjs';

const dist = join(dirname(fileURLToPath(import.meta.url)), '..', 'dist');
const artifacts = process.env.PAGE_ARTIFACTS || join(tmpdir(), 'corvane-page-screenshots');

let browser;
let server;
before(async () => {
  server = await serve(dist);
  browser = await launch();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

// Opens the page for one test; it is closed after the test, which also
// fails on any uncaught error in the page.
async function open(t, opts) {
  const errors = [];
  const o = await openPage(browser, server.url, { ...opts, errors });
  t.after(async () => {
    await o.close();
    assert.deepEqual(errors.map(String), [], 'errors in the page');
  });
  return o;
}

const vi = (v = view(), over = {}) => payload(v, { language: 'vi', ...over });
const at = (sec) => new Date(NOW.getTime() + sec * 1000).toISOString().replace('.000Z', 'Z');

describe('start', () => {
  test('only the loading text shows until the first payload', async (t) => {
    const { page, fake } = await open(t, {});
    await expectText(page.locator('body'), 'Loading…');
    assert.deepEqual(await fake.calls('State'), [[]], 'State is asked once');
    await fake.emit(payload());
    await expectText(page.getByRole('status'), 'Sharing');
    assert.equal(await page.title(), 'Corvane');
  });

  test('without a bridge the page waits on the loading text', async (t) => {
    const { page } = await open(t, { bridge: false });
    await expectText(page.locator('body'), 'Loading…');
    await page.clock.runFor(3000);
    await expectText(page.locator('body'), 'Loading…');
  });

  test('the answer to State is shown, and later state events replace it', async (t) => {
    const { page, fake } = await open(t, { state: payload() });
    await expectText(page.getByRole('status'), 'Sharing');
    await fake.emit(payload(view({ pill: 'disconnected', connected: false })));
    await expectText(page.getByRole('status'), 'Disconnected');
    await expectText(page.locator('.connection'), 'Not connected to the network');
  });
});

describe('screens', () => {
  const cases = [
    ['revoked', ['Pairing', 'Status']],
    ['unpaired', ['Pairing', 'Status']],
    ['not_installed', ['Status', 'Limits and schedule', 'Pairing']],
    ['not_running', ['Status', 'Limits and schedule', 'Pairing']],
    ['no_access', ['Status', 'Limits and schedule']],
    ['sharing', ['Status', 'Limits and schedule']],
    ['paused', ['Status', 'Limits and schedule']],
  ];
  test('each pill offers its screens with the first selected', async (t) => {
    const { page, fake } = await open(t, { state: payload() });
    for (const [pill, tabs] of cases) {
      const v = ['sharing', 'paused'].includes(pill) ? view({ pill }) : stoppedView(pill);
      await fake.emit(payload(v));
      await expectTexts(page.getByRole('tab'), tabs);
      await expectText(page.getByRole('tab', { selected: true }), tabs[0]);
    }
  });

  test("the owner's choice stays while offered and falls back when it is not", async (t) => {
    const { page, fake } = await open(t, { state: payload(stoppedView('not_running')) });
    await page.getByRole('tab', { name: 'Pairing' }).click();
    await expectText(page.getByRole('tab', { selected: true }), 'Pairing');
    await fake.emit(payload(view()));
    await expectText(page.getByRole('tab', { selected: true }), 'Status');
    await fake.emit(payload(stoppedView('not_running')));
    await expectText(page.getByRole('tab', { selected: true }), 'Pairing');
  });
});

describe('status screen', () => {
  // Status line text and colour per pill, both schemes.
  const tones = {
    light: { green: 'rgb(31, 138, 76)', amber: 'rgb(178, 106, 0)', blue: 'rgb(37, 99, 201)', red: 'rgb(198, 47, 47)' },
    dark: { green: 'rgb(85, 201, 131)', amber: 'rgb(240, 180, 76)', blue: 'rgb(110, 162, 247)', red: 'rgb(240, 117, 117)' },
  };
  const pills = [
    ['sharing', '', 'green', 'Sharing', 'Đang chia sẻ'],
    ['paused', at(3600), 'amber', 'Paused until 3:05 PM', 'Tạm dừng đến 15:05'],
    ['paused', '', 'amber', 'Paused until you resume', 'Đã tạm dừng cho đến khi bạn tiếp tục'],
    ['data_cap', '2026-04-01T00:00:00Z', 'amber', 'Monthly cap reached until Apr 1, 2026, 12:00 AM', 'Đã đạt hạn mức tháng, tạm ngừng đến 00:00 1 thg 4, 2026'],
    ['off_schedule', at(4 * 3600), 'blue', 'Outside the schedule until 6:05 PM', 'Ngoài lịch chia sẻ đến 18:05'],
    ['disconnected', '', 'red', 'Disconnected', 'Mất kết nối'],
    ['limits_error', at(60), 'red', 'Paused: the limits file is invalid', 'Đã tạm dừng: tệp giới hạn không hợp lệ'],
  ];
  for (const scheme of ['light', 'dark']) {
    test(`${scheme}: each pill reads in both languages in its colour`, async (t) => {
      const { page, fake } = await open(t, { state: payload(), colorScheme: scheme });
      const line = page.getByRole('status');
      for (const [pill, until, tone, en, viText] of pills) {
        const v = view({ pill, until, paused: pill === 'paused' });
        await fake.emit(payload(v));
        await expectText(line, en);
        assert.equal(await line.evaluate((el) => getComputedStyle(el).color), tones[scheme][tone], `${pill} is ${tone}`);
        await fake.emit(vi(v));
        await expectText(line, viText);
      }
    });
  }

  test('a running agent shows facts, tiles, the monthly block and the footer, in both languages', async (t) => {
    const v = view({ edgeTighter: true });
    const { page, fake } = await open(t, { state: payload(v) });
    const expectations = [
      ['en', {
        facts: ['workstation', 'dev-4f2a9c71', 'Location', 'Hanoi · VN · VNPT'],
        connection: 'Connected for 2 h 13 min',
        tiles: ['Shared today 1.23 GB', 'Open connections 3', 'Current speed 10 Mbps of 20 Mbps'],
        note: 'The partner portal limits bandwidth to 20 Mbps; the lower limit applies.',
        used: '42.5 GB of 100 GB',
        period: 'Period starts on day 1 · next reset Apr 1, 2026',
        footer: ['Version 0.1.0-beta', 'Automatic updates are on', 'Last ping 12 seconds ago'],
      }],
      ['vi', {
        facts: ['workstation', 'dev-4f2a9c71', 'Vị trí', 'Hanoi · VN · VNPT'],
        connection: 'Đã kết nối 2 giờ 13 phút',
        tiles: ['Đã chia sẻ hôm nay 1,23 GB', 'Kết nối đang mở 3', 'Tốc độ hiện tại 10 Mbps tối đa 20 Mbps'],
        note: 'Cổng đối tác giới hạn băng thông ở mức 20 Mbps; giới hạn thấp hơn sẽ được áp dụng.',
        used: 'Đã dùng 42,5 GB trên 100 GB',
        period: 'Chu kỳ bắt đầu vào ngày 1 hằng tháng · đặt lại vào 1 thg 4, 2026',
        footer: ['Phiên bản 0.1.0-beta', 'Đang bật tự động cập nhật', 'Lần ping gần nhất: 12 giây trước'],
      }],
    ];
    for (const [lang, want] of expectations) {
      if (lang === 'vi') await fake.emit(vi(v));
      await expectTexts(page.locator('.facts dt, .facts dd'), want.facts);
      await expectText(page.locator('.connection'), want.connection);
      await expectTexts(page.locator('.tile'), want.tiles);
      await expectText(page.locator('.note'), want.note);
      await expectText(page.locator('.monthly-used'), want.used);
      await expectText(page.locator('.monthly .hint'), want.period);
      await expectTexts(page.locator('footer span'), want.footer);
    }
    await expectAttr(page.getByRole('progressbar'), 'aria-valuenow', '43');
  });

  test("the page's own clock moves the durations and the last ping", async (t) => {
    const { page } = await open(t, { state: payload() });
    await expectText(page.locator('.connection'), 'Connected for 2 h 13 min');
    await page.clock.runFor(60_000);
    await expectText(page.locator('.connection'), 'Connected for 2 h 14 min');
    await expectText(page.locator('footer span').nth(2), 'Last ping 1 minute ago');
  });

  test('sizes, rates and a missing cap', async (t) => {
    const v = view({
      todayBytes: 999,
      rateBytesPerSec: 150_000_000,
      maxBytesPerSec: 0,
      activeStreams: 12345,
      lastPongAt: at(-2),
      monthly: { usedBytes: 12_345_678, capBytes: 0, periodEnd: '' },
    });
    const { page } = await open(t, { state: payload(v) });
    await expectTexts(page.locator('.tile'), ['Shared today 999 B', 'Open connections 12,345', 'Current speed 1.2 Gbps No limit']);
    await expectText(page.locator('.monthly-used'), '12.3 MB used, no monthly cap');
    await expectAttr(page.getByRole('progressbar'), 'aria-valuenow', '0');
    assert.equal(await page.locator('.monthly .hint').count(), 0);
    await expectText(page.locator('footer span').nth(2), 'Last ping just now');
  });

  test('an agent that is not running: help, no tiles or monthly block, pause disabled', async (t) => {
    const { page } = await open(t, { state: payload(stoppedView('not_running'), { hostname: '' }) });
    await expectText(page.getByRole('status'), 'Agent not running');
    await expectText(page.locator('.help'), 'Start the agent service, or run the agent in a terminal: agent run');
    await expectTexts(page.locator('.facts dt, .facts dd'), ['This device', 'No device ID yet', 'Location', 'Location not known yet']);
    assert.equal(await page.locator('.tile, .monthly, .connection').count(), 0);
    assert.ok(await page.getByRole('button', { name: 'Pause sharing' }).isDisabled());
    await expectTexts(page.locator('footer span'), ['Version 0.1.0-beta', 'No ping yet']);
  });

  const helps = [
    ['no_access', {}, 'Ask an administrator to add your account to the group CorvaneUsers, then sign out and in again.'],
    // The group the control directory really has, whatever the default.
    ['no_access', { group: 'corvane-users' }, 'Ask an administrator to add your account to the group corvane-users, then sign out and in again.'],
    ['no_access', { group: 'root' }, "The agent's control folder belongs to the group root, which no user should join. Ask an administrator to set the agent up again: agent service install"],
    ['unpaired', {}, 'The agent is running, but this device is not paired yet. Enter a pairing code from the partner portal.'],
    ['revoked', {}, 'This device was removed from the partner portal. Pair it again with a new code to keep sharing.'],
    ['not_installed', {}, 'No agent is installed on this computer. Install the agent, then pair this device.'],
    ['not_running', {}, 'Start the agent service, or run the agent in a terminal: agent run'],
  ];
  for (const [pill, over, help] of helps) {
    test(`pill ${pill} ${JSON.stringify(over)} shows its help line`, async (t) => {
      const { page } = await open(t, { state: payload(stoppedView(pill, over)) });
      await page.getByRole('tab', { name: 'Status' }).click();
      await expectText(page.locator('.help'), help);
    });
  }

  test('a stopped agent keeps its last device id and ping, marked as last known, in both languages', async (t) => {
    const stopped = stoppedView('not_running', { deviceId: 'dev-4f2a9c71', lastPongAt: at(-600), lastKnown: true });
    const { page, fake } = await open(t, { state: payload(stopped) });
    await expectText(page.locator('.facts dd').first(), 'dev-4f2a9c71 (last known)');
    await expectText(page.locator('footer span').nth(1), 'Last ping 10 minutes ago (last known)');
    await fake.emit(vi(stopped));
    await expectText(page.locator('.facts dd').first(), 'dev-4f2a9c71 (lần cuối được biết)');
  });

  test('a refused limits file shows the reason and the way back', async (t) => {
    const reason = 'limits.json: max_mbps must be between 0 and 100000';
    const v = view({ pill: 'limits_error', limitsError: reason, limits: { source: 'invalid' } });
    const { page, fake } = await open(t, { state: payload(v) });
    await expectText(page.getByRole('status'), 'Paused: the limits file is invalid');
    await expectText(page.locator('.help'), `The agent refused your limits file: ${reason}`);
    await page.getByRole('button', { name: 'Go back to the configured limits' }).click();
    assert.deepEqual(await fake.nextCall('ResetLimits'), []);
    await page.getByRole('tab', { name: 'Limits and schedule' }).click();
    await expectText(page.locator('.source'), `Your limits file is invalid, so sharing is paused: ${reason}`);
    await page.getByRole('button', { name: 'Go back to the configured limits' }).click();
    assert.deepEqual(await fake.nextCall('ResetLimits'), []);
  });

  const pauses = [
    ['1 hour', '1h'],
    ['2 hours', '2h'],
    ['Until tomorrow morning', 'morning'],
    ['Until I resume', 'indefinite'],
  ];
  for (const [item, choice] of pauses) {
    test(`the pause menu's "${item}" calls Pause with ${choice} and closes`, async (t) => {
      const { page, fake } = await open(t, { state: payload() });
      const button = page.getByRole('button', { name: 'Pause sharing' });
      await button.click();
      const menu = page.getByRole('menu', { name: 'Pause for' });
      await expectTexts(menu.getByRole('menuitem'), pauses.map(([name]) => name));
      await expectAttr(button, 'aria-expanded', 'true');
      await menu.getByRole('menuitem', { name: item }).click();
      assert.deepEqual(await fake.nextCall('Pause'), [choice]);
      await until(async () => (await page.getByRole('menu').count()) === 0, 'the menu to close');
    });
  }

  test('Escape and a click elsewhere close the pause menu without a call', async (t) => {
    const { page, fake } = await open(t, { state: payload() });
    await page.getByRole('button', { name: 'Pause sharing' }).click();
    await page.getByRole('menu').waitFor();
    await page.keyboard.press('Escape');
    await until(async () => (await page.getByRole('menu').count()) === 0, 'Escape to close the menu');
    await page.getByRole('button', { name: 'Pause sharing' }).click();
    await page.getByRole('menu').waitFor();
    await page.locator('.facts').click();
    await until(async () => (await page.getByRole('menu').count()) === 0, 'a click elsewhere to close the menu');
    assert.deepEqual(await fake.calls('Pause'), []);
  });

  test('a paused agent offers resume, which calls Resume and shows a refusal', async (t) => {
    const { page, fake } = await open(t, { state: payload(view({ pill: 'paused', paused: true })) });
    assert.equal(await page.getByRole('button', { name: 'Pause sharing' }).count(), 0);
    await fake.script('Resume', { value: { ok: false, error: 'no_access' } });
    await page.getByRole('button', { name: 'Resume sharing' }).click();
    assert.deepEqual(await fake.nextCall('Resume'), []);
    await expectText(
      page.getByRole('alert'),
      'You are not allowed to control the agent. Ask an administrator to add you to the group CorvaneUsers, then sign in again.',
    );
  });

  test('the action buttons are disabled while busy and without control', async (t) => {
    const { page, fake } = await open(t, { state: payload(view({ pill: 'paused', paused: true })) });
    const resume = page.getByRole('button', { name: 'Resume sharing' });
    await fake.script('Resume', { hold: true });
    await resume.click();
    await fake.nextCall('Resume');
    await until(() => resume.isDisabled(), 'resume disabled while busy');
    await fake.release('Resume', { ok: true });
    await until(() => resume.isEnabled(), 'resume enabled again');
    await fake.emit(payload(view({ pill: 'paused', paused: true, canControl: false })));
    await until(() => resume.isDisabled(), 'resume disabled without control');
    await fake.emit(payload(view({ canControl: false })));
    await until(() => page.getByRole('button', { name: 'Pause sharing' }).isDisabled(), 'pause disabled without control');
  });

  test('a call that fails inside the shell shows errors.unknown with its text', async (t) => {
    const { page, fake } = await open(t, { state: payload(view({ pill: 'paused', paused: true })) });
    await fake.script('Resume', { reject: 'bridge went away' });
    await page.getByRole('button', { name: 'Resume sharing' }).click();
    await expectText(page.getByRole('alert'), 'Something went wrong: bridge went away');
  });

  test('the portal link calls OpenPortal, and is absent without a portal', async (t) => {
    const { page, fake } = await open(t, { state: payload() });
    await page.getByRole('link', { name: 'Open the partner portal' }).click();
    assert.deepEqual(await fake.nextCall('OpenPortal'), []);
    await fake.emit(payload(view(), { hasPortal: false }));
    await until(async () => (await page.getByRole('link').count()) === 0, 'the link to go');
  });

  const updates = [
    [{ auto: true, result: 'installed', version: '0.2.0' }, false, ['Version 0.1.0-beta', 'Update 0.2.0 installed', 'Last ping 12 seconds ago']],
    [{ auto: false, off: 'dev_build' }, true, ['Version 0.1.0-beta', 'No automatic updates: development build', 'Last ping 12 seconds ago', 'Development build']],
    [{ auto: true, result: 'check_failed' }, false, ['Version 0.1.0-beta', 'Could not check for updates', 'Last ping 12 seconds ago']],
    [{ auto: false }, false, ['Version 0.1.0-beta', 'Last ping 12 seconds ago']],
    [null, false, ['Version 0.1.0-beta', 'Last ping 12 seconds ago']],
  ];
  for (const [update, devBuild, want] of updates) {
    test(`footer for update ${JSON.stringify(update)}${devBuild ? ' in a development build' : ''}`, async (t) => {
      const { page } = await open(t, { state: payload(view({ update, version: '' }), { devBuild }) });
      await expectTexts(page.locator('footer span'), want);
    });
  }
});

describe('limits screen', () => {
  async function openLimits(t, v = view(), over = {}) {
    const o = await open(t, { state: payload(v, over) });
    await o.page.getByRole('tab', { name: 'Limits and schedule' }).click();
    return o;
  }
  const cell = (page, day, hour) => page.locator(`button.cell[data-day="${day}"][data-hour="${hour}"]`);
  const save = (page) => page.getByRole('button', { name: 'Save' }).click();

  test('the form starts from the view and saves what it shows', async (t) => {
    const { page, fake } = await openLimits(t);
    await expectText(page.locator('.source'), 'These are your own limits, saved from this app.');
    await expectText(page.locator('output'), '20 Mbps');
    assert.equal(await page.getByLabel('Monthly data cap').inputValue(), '100');
    assert.equal(await page.getByLabel('Count starts again on day').inputValue(), '1');
    await expectText(page.locator('.count'), '78 hours a week');
    assert.ok(await page.getByRole('button', { name: 'Save' }).isDisabled(), 'nothing to save before an edit');
    assert.ok(await page.getByRole('button', { name: 'Cancel' }).isDisabled());
    await page.getByLabel('Count starts again on day').selectOption('15');
    await save(page);
    assert.deepEqual(await fake.nextCall('SaveLimits'), [{ maxMbps: 20, monthlyGB: 100, resetDay: 15, grid: evenings }]);
    await expectText(page.locator('.message'), 'Saved. The agent applies the new limits within a few seconds.');
    assert.ok(await page.getByRole('button', { name: 'Save' }).isDisabled(), 'saving ends the editing');
  });

  const sliders = [
    [7.5, [1, 2, 5, 7.5, 10, 20, 50, 100, 200, 500, 1000, 0], '7.5 Mbps'],
    [20, [1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 0], '20 Mbps'],
    [0, [1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 0], 'No limit'],
  ];
  for (const [mbps, steps, shown] of sliders) {
    test(`bandwidth ${mbps} puts the slider on its step among ${steps.length}`, async (t) => {
      const { page, fake } = await openLimits(t, view({ limits: { maxMbps: mbps } }));
      const slider = page.getByRole('slider', { name: 'Bandwidth limit' });
      await expectAttr(slider, 'max', String(steps.length - 1));
      assert.equal(await slider.inputValue(), String(steps.indexOf(mbps)));
      await expectAttr(slider, 'aria-valuetext', shown);
      // Every position maps to its step; the form's own value stays on it.
      for (const [i, step] of steps.entries()) {
        await slider.fill(String(i));
        await expectText(page.locator('output'), step === 0 ? 'No limit' : `${step.toLocaleString('en-US')} Mbps`);
      }
      await slider.fill(String(steps.indexOf(1)));
      await save(page);
      assert.equal((await fake.nextCall('SaveLimits'))[0].maxMbps, 1);
    });
  }

  const caps = [
    ['1,5', 1.5],
    [' 250 ', 250],
    ['1000000', 1_000_000],
    ['0', 0],
    ['-1', null],
    ['abc', null],
    ['', 0],
    ['  ', 0],
    ['1000000.5', null],
    ['1,5,0', null],
  ];
  for (const [text, sent] of caps) {
    test(`cap ${JSON.stringify(text)} ${sent === null ? 'is refused' : `sends ${sent}`}`, async (t) => {
      const { page, fake } = await openLimits(t);
      await page.getByLabel('Monthly data cap').fill(text);
      await save(page);
      if (sent === null) {
        await expectText(page.getByRole('alert'), 'The monthly cap must be between 0 and 1,000,000 GB.');
        assert.deepEqual(await fake.calls('SaveLimits'), []);
      } else {
        assert.equal((await fake.nextCall('SaveLimits'))[0].monthlyGB, sent);
      }
    });
  }

  test('the cap is shown with the language decimal separator and sent as it was', async (t) => {
    const v = view({ limits: { monthlyGB: 1.5 } });
    const { page, fake } = await open(t, { state: vi(v) });
    await page.getByRole('tab', { name: 'Giới hạn và lịch' }).click();
    const cap = page.getByLabel('Hạn mức dữ liệu hằng tháng');
    assert.equal(await cap.inputValue(), '1,5');
    await page.getByLabel('Bắt đầu đếm lại vào ngày').selectOption('3');
    await page.getByRole('button', { name: 'Lưu' }).click();
    assert.equal((await fake.nextCall('SaveLimits'))[0].monthlyGB, 1.5);
    await fake.emit(payload(v));
    await until(async () => (await page.getByLabel('Monthly data cap').inputValue()) === '1.5', 'the English form');
  });

  test('the cap error formats its maximum in Vietnamese', async (t) => {
    const { page, fake } = await open(t, { state: vi() });
    await page.getByRole('tab', { name: 'Giới hạn và lịch' }).click();
    await page.getByLabel('Hạn mức dữ liệu hằng tháng').fill('-1');
    await page.getByRole('button', { name: 'Lưu' }).click();
    await expectText(page.getByRole('alert'), 'Hạn mức tháng phải từ 0 đến 1.000.000 GB.');
    assert.deepEqual(await fake.calls('SaveLimits'), []);
  });

  test('an empty grid shows errors.empty_schedule and sends nothing', async (t) => {
    const only = grid((d, h) => d === 2 && h === 9);
    const { page, fake } = await openLimits(t, view({ limits: { grid: only } }));
    await expectText(page.locator('.count'), '1 hour a week');
    await cell(page, 2, 9).click();
    await expectText(page.locator('.count'), '0 hours a week');
    await save(page);
    await expectText(page.getByRole('alert'), 'Select at least one hour, or pause sharing instead.');
    assert.deepEqual(await fake.calls('SaveLimits'), []);
  });

  test('dragging from an on cell across three switches all four off; a click toggles one', async (t) => {
    const { page, fake } = await openLimits(t);
    const centre = async (d, h) => {
      const b = await cell(page, d, h).boundingBox();
      return [b.x + b.width / 2, b.y + b.height / 2];
    };
    await page.mouse.move(...(await centre(0, 18)));
    await page.mouse.down();
    for (const h of [19, 20, 21]) await page.mouse.move(...(await centre(0, h)), { steps: 4 });
    await page.mouse.up();
    for (const h of [18, 19, 20, 21]) await expectAttr(cell(page, 0, h), 'aria-pressed', 'false');
    await expectAttr(cell(page, 0, 22), 'aria-pressed', 'true');
    await expectAttr(cell(page, 1, 18), 'aria-pressed', 'true');
    await cell(page, 3, 10).click();
    await expectAttr(cell(page, 3, 10), 'aria-pressed', 'true');
    await expectText(page.locator('.count'), '75 hours a week');
    await save(page);
    const [input] = await fake.nextCall('SaveLimits');
    const want = grid((d, h) => (evenings[d][h] && !(d === 0 && h >= 18 && h <= 21)) || (d === 3 && h === 10));
    assert.deepEqual(input.grid, want);
  });

  test('a drag from an off cell paints on; the keyboard toggles a cell', async (t) => {
    const { page } = await openLimits(t);
    const box = async (d, h) => cell(page, d, h).boundingBox();
    const a = await box(1, 2);
    const b = await box(3, 2);
    await page.mouse.move(a.x + 3, a.y + 3);
    await page.mouse.down();
    await page.mouse.move(b.x + 3, b.y + 3, { steps: 6 });
    await page.mouse.up();
    for (const d of [1, 2, 3]) await expectAttr(cell(page, d, 2), 'aria-pressed', 'true');
    await cell(page, 2, 2).focus();
    await page.keyboard.press('Space');
    await expectAttr(cell(page, 2, 2), 'aria-pressed', 'false');
    await expectAttr(cell(page, 1, 2), 'aria-pressed', 'true');
  });

  test('cells are labelled with day and two-digit hour; headings show every third hour', async (t) => {
    const { page, fake } = await openLimits(t);
    await expectAttr(cell(page, 0, 7), 'aria-label', 'Mon 07:00, not sharing');
    await expectAttr(cell(page, 6, 23), 'aria-label', 'Sun 23:00, sharing');
    await expectTexts(page.locator('.grid thead th'), ['', ...Array.from({ length: 24 }, (_, h) => (h % 3 ? '' : String(h)))]);
    await fake.emit(vi());
    await expectAttr(cell(page, 0, 7), 'aria-label', 'Thứ 2 07:00, không chia sẻ');
    await expectAttr(cell(page, 6, 23), 'aria-label', 'CN 23:00, có chia sẻ');
  });

  test('the schedule heading sits inside its panel, below the top border', async (t) => {
    const { page } = await openLimits(t);
    const heading = page.getByRole('heading', { name: 'Sharing schedule' });
    const [h, panel] = await Promise.all([heading.boundingBox(), page.locator('.schedule').boundingBox()]);
    assert.ok(h.y >= panel.y + 8, `heading top ${h.y} inside the panel from ${panel.y}`);
    // A legend would be drawn across the border by WebKitGTK, whatever the
    // style says; an ordinary heading is not.
    assert.equal(await page.locator('.schedule legend').count(), 0);
    assert.equal(await page.getByRole('region', { name: 'Sharing schedule' }).count(), 1);
  });

  test("day labels show whole at the window's minimum width, in both languages", async (t) => {
    const { page, fake } = await openLimits(t);
    // The window cannot be made narrower than this (the shell's minimum).
    await page.setViewportSize({ width: 420, height: 560 });
    for (const [p, want] of [
      [payload(), ['Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat', 'Sun']],
      [vi(), ['Thứ 2', 'Thứ 3', 'Thứ 4', 'Thứ 5', 'Thứ 6', 'Thứ 7', 'CN']],
    ]) {
      await fake.emit(p);
      await expectTexts(page.locator('.grid tbody th.day'), want);
      const labels = await page.locator('.grid tbody th.day').evaluateAll((els) =>
        els.map((el) => {
          const text = document.createRange();
          text.selectNodeContents(el);
          const box = el.getBoundingClientRect();
          const words = text.getBoundingClientRect();
          return { text: el.textContent, fits: words.width <= box.width && words.height <= box.height + 0.5, width: box.width };
        }),
      );
      for (const l of labels) assert.ok(l.fits && l.width >= 40, `${l.text} shows whole (${l.width}px)`);
    }
  });

  const presetCases = [
    ['Always', grid(() => true), '168 hours a week'],
    ['Evenings and weekends', evenings, '78 hours a week'],
    ['Nights', grid((_, h) => h >= 22 || h < 7), '63 hours a week'],
  ];
  for (const [name, want, count] of presetCases) {
    test(`preset ${name}`, async (t) => {
      const { page, fake } = await openLimits(t, view({ limits: { grid: grid((d) => d === 0) } }));
      await page.getByRole('button', { name, exact: true }).click();
      await expectText(page.locator('.count'), count);
      await save(page);
      assert.deepEqual((await fake.nextCall('SaveLimits'))[0].grid, want);
    });
  }

  test('a payload arriving while the form is edited does not change it; cancel restores the view', async (t) => {
    const { page, fake } = await openLimits(t);
    const cap = page.getByLabel('Monthly data cap');
    await fake.emit(payload(view({ limits: { monthlyGB: 300, exact: false } })));
    await until(async () => (await cap.inputValue()) === '300', 'an unedited form to follow the view');
    await expectText(page.locator('.schedule .note'), 'The current schedule uses minutes; saving rounds it to whole hours.');
    await cap.fill('55');
    assert.equal(await page.locator('.schedule .note').count(), 0, 'the note goes once the form is edited');
    await cell(page, 0, 0).click();
    await fake.emit(payload(view({ limits: { monthlyGB: 200, maxMbps: 50 } })));
    await page.clock.runFor(2000);
    await expectText(page.locator('output'), '20 Mbps');
    assert.equal(await cap.inputValue(), '55');
    await expectAttr(cell(page, 0, 0), 'aria-pressed', 'true');
    await page.getByRole('button', { name: 'Cancel' }).click();
    await until(async () => (await cap.inputValue()) === '200', 'cancel to restore the view');
    await expectText(page.locator('output'), '50 Mbps');
    await expectAttr(cell(page, 0, 0), 'aria-pressed', 'false');
  });

  test('a refused save shows the error with its detail and keeps the edit', async (t) => {
    const { page, fake } = await openLimits(t);
    await fake.script('SaveLimits', { value: { ok: false, error: 'save_failed', detail: 'disk full' } });
    await page.getByLabel('Monthly data cap').fill('5');
    await save(page);
    await expectText(page.getByRole('alert'), 'Could not save: disk full');
    assert.equal(await page.getByLabel('Monthly data cap').inputValue(), '5');
    assert.ok(await page.getByRole('button', { name: 'Save' }).isEnabled());
  });

  test('the save button reads saving while busy', async (t) => {
    const { page, fake } = await openLimits(t);
    await fake.script('SaveLimits', { hold: true });
    await page.getByLabel('Monthly data cap').fill('5');
    await save(page);
    await fake.nextCall('SaveLimits');
    await expectText(page.locator('.buttons .primary'), 'Saving…');
    assert.ok(await page.locator('.buttons .primary').isDisabled());
    await fake.release('SaveLimits', { ok: true });
    await expectText(page.locator('.buttons .primary'), 'Save');
  });

  test('reset to config is offered for file limits and calls ResetLimits', async (t) => {
    const { page, fake } = await openLimits(t);
    await page.getByRole('button', { name: 'Go back to the configured limits' }).click();
    assert.deepEqual(await fake.nextCall('ResetLimits'), []);
    await expectText(page.locator('.message'), 'Saved. The agent applies the new limits within a few seconds.');
    await fake.emit(payload(view({ limits: { source: 'config' } })));
    await expectText(page.locator('.source'), "These limits come from the agent's configuration.");
    assert.equal(await page.getByRole('button', { name: 'Go back to the configured limits' }).count(), 0);
  });

  test('limits that cannot be read show no form of defaults', async (t) => {
    const { page } = await openLimits(t, stoppedView('no_access', { canControl: false, limits: { source: 'unknown' } }));
    await expectText(page.locator('.source'), "Your limits cannot be shown: you are not allowed to read the agent's files.");
    assert.equal(await page.locator('.screen input, .screen select, .grid').count(), 0);
    await expectText(page.locator('.help'), 'Ask an administrator to add your account to the group CorvaneUsers, then sign out and in again.');
  });

  test('without control every input is disabled and the help line shows', async (t) => {
    const { page } = await openLimits(t, view({ canControl: false }));
    await expectText(page.locator('.help'), 'Ask an administrator to add your account to the group CorvaneUsers, then sign out and in again.');
    const inputs = page.locator('.screen input, .screen select, .screen button');
    const n = await inputs.count();
    assert.ok(n > 170);
    for (let i = 0; i < n; i++) assert.ok(await inputs.nth(i).isDisabled(), `input ${i} is disabled`);
  });
});

describe('pairing screen', () => {
  async function openPairing(t, over = {}) {
    const o = await open(t, { state: payload(stoppedView('revoked'), over) });
    await expectText(o.page.getByRole('tab', { selected: true }), 'Pairing');
    return o;
  }
  const codeField = (page) => page.getByLabel('Pairing code');

  test('the code field upper-cases as typed and the code is sent cleaned', async (t) => {
    const { page, fake } = await openPairing(t);
    const field = codeField(page);
    await expectAttr(field, 'placeholder', 'ABCD-2345');
    await expectAttr(field, 'autocomplete', 'off');
    await expectAttr(field, 'maxlength', '12');
    await field.pressSequentially('abcd 2345');
    assert.equal(await field.inputValue(), 'ABCD 2345');
    await page.getByLabel('I have read and agree').check();
    await page.getByRole('button', { name: 'Pair', exact: true }).click();
    assert.deepEqual(await fake.nextCall('Pair'), ['ABCD2345', true]);
  });

  const checks = [
    ['abc-234', true, ['The code has 8 letters or digits.']],
    ['abcd-2345', false, ['Tick "I have read and agree" to pair.']],
    ['abcd-234', false, ['The code has 8 letters or digits.', 'Tick "I have read and agree" to pair.']],
    ['ABCD_2345', true, ['The code has 8 letters or digits.']],
  ];
  for (const [code, agree, errors] of checks) {
    test(`code ${code}${agree ? '' : ' without consent'} is refused at its field`, async (t) => {
      const { page, fake } = await openPairing(t);
      await codeField(page).fill(code);
      if (agree) await page.getByLabel('I have read and agree').check();
      await page.getByRole('button', { name: 'Pair', exact: true }).click();
      await expectTexts(page.locator('.field-error'), errors);
      assert.deepEqual(await fake.calls('Pair'), []);
    });
  }

  const answers = [
    [{ ok: false, error: 'rate_limited', retryAfterSec: 90 }, '.message', 'Too many attempts. Try again in 90 seconds.'],
    [{ ok: false, error: 'rate_limited' }, '.message', 'Too many attempts. Try again in a few minutes.'],
    [{ ok: false, error: 'failed', detail: 'the service said no' }, '.message', 'Pairing failed: the service said no'],
    [{ ok: false, error: 'timeout' }, '.message', 'The agent did not answer in time. Check that it is running.'],
    [{ ok: false, error: 'no_access' }, '.message', 'You are not allowed to control the agent. Ask an administrator to add you to the group CorvaneUsers, then sign in again.'],
    [{ ok: false, error: 'invalid_code' }, '#code-error', 'The code has 8 letters or digits.'],
    [{ ok: false, error: 'consent_required' }, '#agree-error', 'Tick "I have read and agree" to pair.'],
    [{ ok: false }, '.message', 'Something went wrong:'],
    [{ reject: 'shell crashed' }, '.message', 'Something went wrong: shell crashed'],
  ];
  for (const [answer, where, text] of answers) {
    test(`pairing answer ${JSON.stringify(answer)} shows "${text}"`, async (t) => {
      const { page, fake } = await openPairing(t);
      await fake.script('Pair', answer.reject === undefined ? { value: answer } : answer);
      await codeField(page).fill('ABCD-2345');
      await page.getByLabel('I have read and agree').check();
      await page.getByRole('button', { name: 'Pair', exact: true }).click();
      await expectText(page.locator(where), text);
      assert.equal(await codeField(page).inputValue(), 'ABCD-2345', 'a failed pairing keeps the code');
    });
  }

  test('rate limiting reads in Vietnamese with the seconds', async (t) => {
    const { page, fake } = await open(t, { state: vi(stoppedView('unpaired')) });
    await fake.script('Pair', { value: { ok: false, error: 'rate_limited', retryAfterSec: 1200 } });
    await page.getByLabel('Mã ghép nối').fill('ABCD2345');
    await page.getByRole('checkbox').check();
    await page.getByRole('button', { name: 'Ghép nối', exact: true }).click();
    await expectText(page.locator('.message'), 'Bạn đã thử quá nhiều lần. Hãy thử lại sau 1.200 giây.');
  });

  test('success moves to status at once, with the device as a note that lasts through the start of sharing', async (t) => {
    const { page, fake } = await openPairing(t);
    await fake.script('Pair', { hold: true });
    await codeField(page).fill('abcd-2345');
    await page.getByLabel('I have read and agree').check();
    await page.getByRole('button', { name: 'Pair', exact: true }).click();
    await fake.nextCall('Pair');
    await expectText(page.locator('form .primary'), 'Pairing…');
    await fake.release('Pair', { ok: true, deviceId: 'dev-77aa' });
    const note = 'Paired. Device dev-77aa starts sharing within a minute.';
    await expectText(page.getByRole('tab', { selected: true }), 'Status');
    await expectText(page.locator('.message'), note);
    // The agent takes the new identity and starts: the note stays for that.
    await fake.emit(payload(view({ deviceId: 'dev-77aa', pill: 'disconnected', connected: false })));
    await expectText(page.locator('.message'), note);
    await fake.emit(payload(view({ deviceId: 'dev-77aa' })));
    await expectText(page.locator('.message'), note);
    // Later changes are not about it: it goes, and does not come back with
    // the pairing screen.
    await fake.emit(payload(stoppedView('not_running')));
    await until(async () => (await page.locator('.message').count()) === 0, 'the note to go');
    await fake.emit(payload(stoppedView('revoked')));
    await page.getByRole('tab', { name: 'Pairing' }).click();
    await expectText(page.getByRole('tab', { selected: true }), 'Pairing');
    assert.equal(await page.locator('.message').count(), 0);
    assert.equal(await codeField(page).inputValue(), '');
  });

  test("a message goes when the agent's state it was about changes", async (t) => {
    const { page, fake } = await open(t, { state: payload() });
    await fake.script('Pause', { value: { ok: false, error: 'not_running' } });
    await page.getByRole('button', { name: 'Pause sharing' }).click();
    await page.getByRole('menuitem', { name: '1 hour' }).click();
    await page.getByRole('alert').waitFor();
    // The same state again keeps it; a stop and a start take it away.
    await fake.emit(payload());
    assert.equal(await page.getByRole('alert').count(), 1);
    await fake.emit(payload(stoppedView('not_running')));
    await fake.emit(payload());
    await until(async () => (await page.getByRole('alert').count()) === 0, 'the old message to go');
  });

  test('the consent text opens in a modal dialog and closes', async (t) => {
    const { page, fake } = await openPairing(t);
    await fake.script('ConsentText', { value: 'Full consent.\n  Second line, indented.' });
    await page.getByRole('link', { name: 'Read the full text' }).click();
    const dialog = page.getByRole('dialog', { name: 'Before you pair' });
    await dialog.waitFor();
    await expectAttr(dialog, 'aria-modal', 'true');
    assert.equal(await dialog.locator('pre').textContent(), 'Full consent. Second line, indented.');
    assert.equal(await page.locator('.app').getAttribute('inert'), '', 'the page behind is inert');
    await dialog.getByRole('button', { name: 'Close' }).click();
    await until(async () => (await page.getByRole('dialog').count()) === 0, 'the dialog to close');
    await page.getByRole('link', { name: 'Read the full text' }).click();
    await dialog.waitFor();
    await page.keyboard.press('Escape');
    await until(async () => (await page.getByRole('dialog').count()) === 0, 'Escape to close the dialog');
    assert.equal(await page.locator('.app').getAttribute('inert'), null);
  });
});

describe('consent text', () => {
  const consentDir = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..', 'control', 'consent');
  for (const lang of ['en', 'vi']) {
    test(`the dialog alone wraps the ${lang} text`, async (t) => {
      const text = readFileSync(join(consentDir, `agent-v1.${lang}.txt`), 'utf8');
      const { page, fake } = await open(t, { state: payload(stoppedView('unpaired'), { language: lang }) });
      await fake.script('ConsentText', { value: text });
      await page.locator('#consent-link').click();
      const pre = page.getByRole('dialog').locator('pre');
      await pre.waitFor();
      const shown = await pre.textContent();
      // Every line is a title, a heading, a paragraph or a whole list item.
      const lines = shown.trimEnd().split('\n');
      const paragraphs = text.trimEnd().split('\n\n').length;
      assert.equal(lines.filter((l) => l === '').length, paragraphs - 1, 'blank lines stay');
      for (const l of lines) assert.ok(!l.startsWith(' '), `no continuation line: ${JSON.stringify(l)}`);
      assert.equal(shown.replace(/\s+/g, ' '), text.replace(/\s+/g, ' '), 'no word lost');
      assert.ok(lines.some((l) => l.length > 120), 'paragraphs are one line each');
      const box = await pre.evaluate((el) => ({ scroll: el.scrollWidth, client: el.clientWidth }));
      assert.ok(box.scroll <= box.client, 'nothing runs off to the side');
    });
  }
});

describe('language', () => {
  test('choosing a language calls SetLanguage and shows the payload it returns', async (t) => {
    const { page, fake } = await open(t, { state: payload() });
    const menu = page.getByRole('combobox', { name: 'Language' });
    await expectTexts(menu.locator('option'), ['English', 'Tiếng Việt']);
    await menu.selectOption('vi');
    assert.deepEqual(await fake.nextCall('SetLanguage'), ['vi']);
    await expectText(page.getByRole('status'), 'Đang chia sẻ');
    await expectTexts(page.getByRole('tab'), ['Trạng thái', 'Giới hạn và lịch']);
    assert.equal(await page.locator('html').getAttribute('lang'), 'vi');
    assert.equal(await page.getByRole('combobox', { name: 'Ngôn ngữ' }).inputValue(), 'vi');
  });

  test('a failed switch keeps the language and says why', async (t) => {
    const { page, fake } = await open(t, { state: payload() });
    await fake.script('SetLanguage', { reject: 'no such method' });
    await page.getByRole('combobox', { name: 'Language' }).selectOption('vi');
    await expectText(page.getByRole('alert'), 'Something went wrong: no such method');
    assert.equal(await page.getByRole('combobox', { name: 'Language' }).inputValue(), 'en');
  });
});

describe('screenshots', () => {
  mkdirSync(artifacts, { recursive: true });
  for (const lang of ['en', 'vi']) {
    for (const scheme of ['light', 'dark']) {
      test(`${lang} ${scheme}`, async (t) => {
        const v = view({ edgeTighter: true, limits: { maxMbps: 7.5 } });
        const { page } = await open(t, { state: payload(v, { language: lang }), colorScheme: scheme });
        const shoot = (name) => page.screenshot({ path: join(artifacts, `${name}-${lang}-${scheme}.png`), fullPage: true });
        await page.locator('.tiles').waitFor();
        await shoot('status');
        await page.getByRole('tab').nth(1).click();
        await page.locator('.grid').waitFor();
        await shoot('limits');
        const { page: p2 } = await open(t, { state: payload(stoppedView('unpaired'), { language: lang }), colorScheme: scheme });
        await p2.locator('#code').waitFor();
        await p2.screenshot({ path: join(artifacts, `pairing-${lang}-${scheme}.png`), fullPage: true });
      });
    }
    // The states an owner meets besides a sharing agent, and the grid at
    // the window's minimum width.
    test(`${lang} other states`, async (t) => {
      const reason = 'limits.json: max_mbps must be between 0 and 100000';
      const states = [
        ['limits-error', view({ pill: 'limits_error', limitsError: reason, limits: { source: 'invalid' } })],
        ['stopped', stoppedView('not_running', { deviceId: 'dev-4f2a9c71', lastPongAt: at(-600), lastKnown: true })],
        ['not-installed', stoppedView('not_installed')],
        ['no-access', stoppedView('no_access', { canControl: false, group: 'corvane-users', limits: { source: 'unknown' } })],
      ];
      const { page, fake } = await open(t, { state: payload(view(), { language: lang }) });
      for (const [name, v] of states) {
        await fake.emit(payload(v, { language: lang }));
        await page.getByRole('tab').first().click();
        await page.locator('.pill').waitFor();
        await page.screenshot({ path: join(artifacts, `${name}-${lang}.png`), fullPage: true });
      }
      await fake.emit(payload(view(), { language: lang }));
      await page.setViewportSize({ width: 420, height: 560 });
      await page.getByRole('tab').nth(1).click();
      await page.locator('.grid').waitFor();
      await page.screenshot({ path: join(artifacts, `limits-narrow-${lang}.png`), fullPage: true });
    });
  }
});

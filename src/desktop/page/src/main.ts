// The desktop window's page. It keeps no state of its own beyond the forms
// being edited: it shows the last payload the shell sent and calls the
// shell's bound methods for every action.
import { Catalog, guessLanguage, parseTime, type Vars } from './catalog';
import { h, patch, type Child, type VNode } from './dom';
import { copyGrid, countOn, days, hours, presets } from './grid';
import type { CorvaneBridge, Grid, LimitsInput, PairResult, Payload, Result, View } from './types';
import { usageChart } from './usage_chart';

type Screen = 'status' | 'limits' | 'pairing';

// A message kept as its key, so that it follows a change of language.
interface Message {
  key: string;
  vars: Vars;
  error: boolean;
}

interface LimitsForm {
  maxMbps: number;
  startMbps: number; // the value the form started from, kept on the slider
  capText: string;
  resetDay: number;
  grid: Grid;
}

interface Stroke {
  value: boolean;
  day: number;
  hour: number;
  moved: boolean;
}

const state = {
  payload: null as Payload | null,
  fromEvent: false, // a state event came before the answer to State
  now: Date.now(),
  chosen: null as Screen | null,
  pendingLanguage: null as string | null,
  status: { busy: false, message: null as Message | null, menuOpen: false },
  limits: { busy: false, message: null as Message | null, form: null as LimitsForm | null },
  pairing: {
    busy: false,
    message: null as Message | null,
    code: '',
    agree: false,
    codeError: false,
    consentError: false,
    consent: null as string | null, // the dialog's text while it is open
  },
};

// The painting stroke of the grid editor, and whether the click that ends a
// moving stroke must be ignored.
let stroke: Stroke | null = null;
let strokeMoved = false;

const catalogs = new Map<string, Catalog>();
function catalogFor(lang: string): Catalog {
  let c = catalogs.get(lang);
  if (c === undefined) {
    c = new Catalog(lang);
    catalogs.set(lang, c);
  }
  return c;
}

function cat(): Catalog {
  return catalogFor(state.payload?.language ?? guessLanguage(navigator.languages));
}

function bridge(): CorvaneBridge | undefined {
  return window.corvaneBridge;
}

// Calls a bound method; a failure of the shell itself becomes a Result-like
// error so that every caller shows it the same way.
async function call<T>(method: string, ...args: unknown[]): Promise<{ value: T } | { failure: string }> {
  const b = bridge();
  if (b === undefined) return { failure: 'no bridge' };
  try {
    return { value: (await b.call(method, ...args)) as T };
  } catch (e) {
    return { failure: e instanceof Error ? e.message : String(e) };
  }
}

function errorMessage(code: string | undefined, detail: string | undefined): Message {
  return {
    key: 'errors.' + (code !== undefined && code !== '' ? code : 'unknown'),
    vars: { group: state.payload?.controlGroup ?? '', detail: detail ?? '' },
    error: true,
  };
}

function failureMessage(text: string): Message {
  return errorMessage('unknown', text);
}

function resultMessage(r: Result, okKey: string | null): Message | null {
  if (r.ok) return okKey === null ? null : { key: okKey, vars: {}, error: false };
  return errorMessage(r.error, r.detail);
}

// ---- payloads

function apply(p: Payload | null | undefined): void {
  if (p === null || p === undefined || typeof p !== 'object' || p.view === undefined || p.view === null) return;
  state.payload = p;
  state.pendingLanguage = null;
  document.documentElement.lang = p.language;
  document.title = cat().t('app.title');
  render();
}

function askState(b: CorvaneBridge): void {
  b.call('State').then(
    (p: Payload) => {
      if (!state.fromEvent) apply(p);
    },
    () => {
      // The shell could not answer yet: ask again until a payload arrives.
      if (state.payload === null) setTimeout(() => askState(b), 2000);
    },
  );
}

let started = false;
function start(): void {
  const b = bridge();
  if (started || b === undefined) return;
  started = true;
  b.on('state', (p: Payload) => {
    state.fromEvent = true;
    apply(p);
  });
  askState(b);
}

// ---- screens

function offered(pill: string): Screen[] {
  switch (pill) {
    case 'unpaired':
    case 'revoked':
      return ['pairing', 'status'];
    case 'not_installed':
    case 'not_running':
      return ['status', 'limits', 'pairing'];
    default:
      return ['status', 'limits'];
  }
}

function selected(v: View): Screen {
  const list = offered(v.pill);
  return state.chosen !== null && list.includes(state.chosen) ? state.chosen : list[0];
}

function choose(s: Screen): void {
  state.chosen = s;
  state.status.menuOpen = false;
  render();
}

function messageLine(m: Message | null, c: Catalog): Child {
  if (m === null) return null;
  return h('p', { class: m.error ? 'message error' : 'message ok', role: m.error ? 'alert' : null }, c.t(m.key, m.vars));
}

// ---- status screen

const untilPills = new Set(['paused', 'off_schedule', 'data_cap']);

function pillText(c: Catalog, v: View): string {
  const time = parseTime(v.until) === null ? '' : c.time(v.until, state.now);
  if (time !== '' && untilPills.has(v.pill)) return c.t(`pill.${v.pill}_until`, { time });
  return c.t('pill.' + v.pill);
}

function pillTone(pill: string): string {
  switch (pill) {
    case 'sharing':
      return 'green';
    case 'paused':
    case 'data_cap':
      return 'amber';
    case 'off_schedule':
      return 'blue';
    default:
      return 'red';
  }
}

function helpLine(c: Catalog, p: Payload): string | null {
  switch (p.view.pill) {
    case 'not_running':
    case 'not_installed':
      return c.t('status.not_running_help');
    case 'no_access':
      return c.t('status.no_access_help', { group: p.controlGroup });
    case 'unpaired':
      return c.t('status.unpaired_help');
    case 'revoked':
      return c.t('status.revoked_help');
    default:
      return null;
  }
}

function locationText(c: Catalog, v: View): string {
  const l = v.location;
  const parts = l === null ? [] : [l.city, l.country, l.isp].filter((s) => s !== '');
  return parts.length > 0 ? parts.join(' · ') : c.t('status.location_unknown');
}

function tile(label: string, value: string, sub: string | null): VNode {
  return h(
    'div',
    { class: 'tile' },
    h('div', { class: 'tile-label' }, label),
    h('div', { class: 'tile-value' }, value),
    sub === null ? null : h('div', { class: 'tile-sub' }, sub),
  );
}

function runningBlock(c: Catalog, v: View): Child[] {
  const since = parseTime(v.connectedSince);
  const connection =
    v.connected && since !== null
      ? c.t('status.connected_for', { duration: c.duration((state.now - since) / 1000) })
      : c.t('status.not_connected');
  const m = v.monthly;
  const percent = m.capBytes > 0 ? Math.min(100, (m.usedBytes / m.capBytes) * 100) : 0;
  return [
    h('p', { class: 'connection' }, connection),
    h(
      'div',
      { class: 'tiles' },
      tile(c.t('status.tile_today'), c.bytes(v.todayBytes), null),
      tile(c.t('status.tile_connections'), c.number(v.activeStreams), null),
      tile(
        c.t('status.tile_bandwidth'),
        c.rate(v.rateBytesPerSec),
        v.maxBytesPerSec > 0 ? c.t('status.bandwidth_of', { cap: c.rate(v.maxBytesPerSec) }) : c.t('status.no_limit'),
      ),
    ),
    v.edgeTighter ? h('p', { class: 'note' }, c.t('status.edge_tighter', { cap: c.rate(v.maxBytesPerSec) })) : null,
    h(
      'section',
      { class: 'panel monthly', 'aria-labelledby': 'monthly-title' },
      h('h2', { id: 'monthly-title' }, c.t('status.monthly')),
      h(
        'p',
        { class: 'monthly-used' },
        m.capBytes > 0
          ? c.t('status.monthly_used', { used: c.bytes(m.usedBytes), cap: c.bytes(m.capBytes) })
          : c.t('status.monthly_used_nocap', { used: c.bytes(m.usedBytes) }),
      ),
      h(
        'div',
        {
          class: 'progress',
          role: 'progressbar',
          'aria-labelledby': 'monthly-title',
          'aria-valuemin': 0,
          'aria-valuemax': 100,
          'aria-valuenow': Math.round(percent),
        },
        h('div', { class: 'progress-bar', style: `width: ${percent.toFixed(2)}%` }),
      ),
      parseTime(m.periodEnd) !== null
        ? h(
            'p',
            { class: 'hint' },
            c.t('status.period', { day: m.resetDay > 0 ? m.resetDay : 1, date: c.date(m.periodEnd) }),
          )
        : null,
    ),
  ];
}

async function statusAction(method: string, ...args: unknown[]): Promise<void> {
  const s = state.status;
  s.busy = true;
  s.menuOpen = false;
  s.message = null;
  render();
  const r = await call<Result>(method, ...args);
  s.busy = false;
  s.message = 'failure' in r ? failureMessage(r.failure) : resultMessage(r.value, null);
  render();
}

const pauseChoices: [string, string][] = [
  ['status.pause_1h', '1h'],
  ['status.pause_2h', '2h'],
  ['status.pause_morning', 'morning'],
  ['status.pause_indefinite', 'indefinite'],
];

function actions(c: Catalog, p: Payload): VNode {
  const v = p.view;
  const s = state.status;
  if (v.paused) {
    return h(
      'div',
      { class: 'actions' },
      h(
        'button',
        { type: 'button', class: 'primary', disabled: s.busy || !v.canControl, onclick: () => void statusAction('Resume') },
        c.t('status.resume'),
      ),
    );
  }
  const disabled = s.busy || !v.canControl || v.agent !== 'running';
  const open = s.menuOpen && !disabled;
  return h(
    'div',
    { class: 'actions menu-wrap' },
    h(
      'button',
      {
        type: 'button',
        id: 'pause-button',
        class: 'primary',
        'aria-haspopup': 'menu',
        'aria-expanded': open ? 'true' : 'false',
        'aria-controls': open ? 'pause-menu' : null,
        disabled,
        onclick: () => {
          s.menuOpen = !s.menuOpen;
          render();
          if (s.menuOpen) document.querySelector<HTMLElement>('#pause-menu [role=menuitem]')?.focus();
        },
      },
      c.t('status.pause'),
      h('span', { class: 'caret', 'aria-hidden': 'true' }, ' ▾'),
    ),
    open
      ? h(
          'div',
          { id: 'pause-menu', class: 'menu', role: 'menu', 'aria-labelledby': 'pause-menu-title' },
          h('div', { id: 'pause-menu-title', class: 'menu-title' }, c.t('status.pause_menu')),
          pauseChoices.map(([key, choice]) =>
            h(
              'button',
              { type: 'button', role: 'menuitem', onclick: () => void statusAction('Pause', choice) },
              c.t(key),
            ),
          ),
        )
      : null,
  );
}

function statusScreen(c: Catalog, p: Payload): VNode {
  const v = p.view;
  const help = helpLine(c, p);
  return h(
    'div',
    { class: 'screen', 'data-key': 'status' },
    h('p', { class: `pill tone-${pillTone(v.pill)}`, role: 'status' }, h('span', { class: 'dot', 'aria-hidden': 'true' }), pillText(c, v)),
    help === null ? null : h('p', { class: 'help' }, help),
    h(
      'dl',
      { class: 'panel facts' },
      h(
        'div',
        { class: 'fact' },
        h('dt', null, p.hostname !== '' ? p.hostname : c.t('status.device')),
        h('dd', null, v.deviceId !== '' ? v.deviceId : c.t('status.device_unknown')),
      ),
      h('div', { class: 'fact' }, h('dt', null, c.t('status.location')), h('dd', null, locationText(c, v))),
    ),
    v.agent === 'running' ? runningBlock(c, v) : null,
    actions(c, p),
    usageChart(c, v, state.now, render),
    p.hasPortal
      ? h(
          'p',
          { class: 'portal' },
          h(
            'a',
            {
              href: '#',
              onclick: (e: Event) => {
                e.preventDefault();
                void call<Result>('OpenPortal');
              },
            },
            c.t('status.portal_link'),
          ),
        )
      : null,
    messageLine(state.status.message, c),
  );
}

// ---- limits screen

const bandwidthSteps = [1, 2, 5, 10, 20, 50, 100, 200, 500, 1000];
const maxCapGB = 1_000_000;

function formFromView(v: View): LimitsForm {
  const l = v.limits;
  return {
    maxMbps: l.maxMbps,
    startMbps: l.maxMbps,
    capText: String(l.monthlyGB),
    resetDay: l.resetDay >= 1 && l.resetDay <= 28 ? l.resetDay : 1,
    grid: copyGrid(l.grid),
  };
}

function currentForm(v: View): LimitsForm {
  return state.limits.form ?? formFromView(v);
}

// Any change makes the form the owner's until it is saved or cancelled.
function edit(change: (f: LimitsForm) => void): void {
  const v = state.payload?.view;
  if (v === undefined) return;
  const f = currentForm(v);
  change(f);
  state.limits.form = f;
  state.limits.message = null;
  render();
}

// The slider's positions: the steps, the form's values that are not among
// them, and last the position meaning no limit.
function sliderSteps(f: LimitsForm): number[] {
  const steps = [...bandwidthSteps];
  for (const extra of [f.startMbps, f.maxMbps]) {
    if (extra > 0 && !steps.includes(extra)) steps.push(extra);
  }
  steps.sort((a, b) => a - b);
  steps.push(0);
  return steps;
}

function bandwidthText(c: Catalog, mbps: number): string {
  return mbps > 0 ? c.t('limits.bandwidth_value', { mbps: c.number(mbps, 1) }) : c.t('limits.no_limit');
}

// The cap as the owner typed it, with a decimal comma allowed; NaN when it is
// not a number from 0 to the maximum.
export function parseCap(text: string): number {
  const t = text.trim().replace(',', '.');
  if (!/^\+?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/.test(t)) return NaN;
  const n = Number(t);
  return Number.isFinite(n) && n >= 0 && n <= maxCapGB ? n : NaN;
}

async function limitsAction(method: string, ...args: unknown[]): Promise<void> {
  const l = state.limits;
  l.busy = true;
  l.message = null;
  render();
  const r = await call<Result>(method, ...args);
  l.busy = false;
  if ('failure' in r) {
    l.message = failureMessage(r.failure);
  } else {
    l.message = resultMessage(r.value, 'limits.saved');
    if (r.value.ok) l.form = null;
  }
  render();
}

function save(): void {
  const v = state.payload?.view;
  if (v === undefined) return;
  const f = currentForm(v);
  const gb = parseCap(f.capText);
  if (Number.isNaN(gb)) {
    state.limits.message = { key: 'errors.cap_range', vars: { max: maxCapGB }, error: true };
  } else if (countOn(f.grid) === 0) {
    state.limits.message = { key: 'errors.empty_schedule', vars: {}, error: true };
  } else {
    const input: LimitsInput = { maxMbps: f.maxMbps, monthlyGB: gb, resetDay: f.resetDay, grid: copyGrid(f.grid) };
    void limitsAction('SaveLimits', input);
    return;
  }
  render();
}

function cellAt(x: number, y: number): HTMLElement | null {
  const el = document.elementFromPoint(x, y);
  return el instanceof HTMLElement ? el.closest<HTMLElement>('button.cell') : null;
}

function cellPos(el: HTMLElement): [number, number] {
  return [Number(el.dataset.day), Number(el.dataset.hour)];
}

function gridEditor(c: Catalog, f: LimitsForm, disabled: boolean): VNode {
  const head = h(
    'tr',
    null,
    h('th', { scope: 'col' }),
    Array.from({ length: hours }, (_, hr) => h('th', { scope: 'col', class: 'hour' }, hr % 3 === 0 ? String(hr) : '')),
  );
  const rows = Array.from({ length: days }, (_, d) => {
    const day = c.weekday(d);
    return h(
      'tr',
      null,
      h('th', { scope: 'row', class: 'day' }, day),
      Array.from({ length: hours }, (_, hr) => {
        const on = f.grid[d][hr];
        return h(
          'td',
          null,
          h('button', {
            type: 'button',
            class: on ? 'cell on' : 'cell',
            'data-day': d,
            'data-hour': hr,
            'aria-pressed': on ? 'true' : 'false',
            'aria-label': c.t(on ? 'limits.cell_on' : 'limits.cell_off', {
              day,
              hour: String(hr).padStart(2, '0'),
            }),
            disabled,
          }),
        );
      }),
    );
  });
  return h(
    'table',
    {
      class: 'grid',
      onpointerdown: (e: PointerEvent) => {
        strokeMoved = false;
        if (disabled || e.button !== 0) return;
        const cell = cellAt(e.clientX, e.clientY);
        if (cell === null) return;
        const [day, hour] = cellPos(cell);
        stroke = { value: !currentForm(state.payload!.view).grid[day][hour], day, hour, moved: false };
      },
      onpointermove: (e: PointerEvent) => {
        if (stroke === null || (e.buttons & 1) === 0) return;
        const cell = cellAt(e.clientX, e.clientY);
        if (cell === null) return;
        const [day, hour] = cellPos(cell);
        const st = stroke;
        if (!st.moved && day === st.day && hour === st.hour) return;
        edit((form) => {
          if (!st.moved) form.grid[st.day][st.hour] = st.value;
          form.grid[day][hour] = st.value;
        });
        st.moved = true;
        strokeMoved = true;
      },
      onclick: (e: MouseEvent) => {
        const target = e.target instanceof HTMLElement ? e.target.closest<HTMLElement>('button.cell') : null;
        // A click (mouse or keyboard) that ends a moving stroke was painting.
        if (target === null || disabled || (strokeMoved && e.detail > 0)) return;
        const [day, hour] = cellPos(target);
        edit((form) => {
          form.grid[day][hour] = !form.grid[day][hour];
        });
      },
    },
    h('thead', null, head),
    h('tbody', null, rows),
  );
}

function limitsScreen(c: Catalog, p: Payload): VNode {
  const v = p.view;
  const l = state.limits;
  const f = currentForm(v);
  const edited = l.form !== null;
  const locked = !v.canControl;
  const steps = sliderSteps(f);
  const position = Math.max(0, steps.indexOf(f.maxMbps > 0 ? f.maxMbps : 0));
  const fromFile = v.limits.source === 'file';
  return h(
    'div',
    { class: 'screen', 'data-key': 'limits' },
    h('p', { class: 'source' }, c.t(fromFile ? 'limits.source_file' : 'limits.source_config')),
    h(
      'div',
      { class: 'panel form' },
      h(
        'div',
        { class: 'field' },
        h(
          'div',
          { class: 'label-row' },
          h('label', { for: 'bandwidth' }, c.t('limits.bandwidth')),
          h('output', { for: 'bandwidth', class: 'value' }, bandwidthText(c, f.maxMbps)),
        ),
        h('input', {
          id: 'bandwidth',
          type: 'range',
          min: 0,
          max: steps.length - 1,
          step: 1,
          value: String(position),
          'aria-valuetext': bandwidthText(c, f.maxMbps),
          disabled: locked,
          oninput: (e: Event) => {
            const i = Number((e.target as HTMLInputElement).value);
            edit((form) => {
              form.maxMbps = steps[i] ?? 0;
            });
          },
        }),
      ),
      h(
        'div',
        { class: 'row' },
        h(
          'div',
          { class: 'field' },
          h('label', { for: 'cap' }, c.t('limits.monthly_cap')),
          h(
            'div',
            { class: 'with-unit' },
            h('input', {
              id: 'cap',
              type: 'text',
              inputmode: 'decimal',
              autocomplete: 'off',
              spellcheck: 'false',
              value: f.capText,
              disabled: locked,
              oninput: (e: Event) => {
                const text = (e.target as HTMLInputElement).value;
                edit((form) => {
                  form.capText = text;
                });
              },
            }),
            h('span', { class: 'unit' }, c.t('limits.gb')),
          ),
        ),
        h(
          'div',
          { class: 'field' },
          h('label', { for: 'reset-day' }, c.t('limits.reset_day')),
          h(
            'select',
            {
              id: 'reset-day',
              value: String(f.resetDay),
              disabled: locked,
              onchange: (e: Event) => {
                const day = Number((e.target as HTMLSelectElement).value);
                edit((form) => {
                  form.resetDay = day;
                });
              },
            },
            Array.from({ length: 28 }, (_, i) => h('option', { value: String(i + 1) }, c.number(i + 1))),
          ),
        ),
      ),
      h('p', { class: 'hint' }, c.t('limits.monthly_cap_hint')),
    ),
    h(
      'fieldset',
      { class: 'panel schedule' },
      h('legend', null, c.t('limits.schedule')),
      h('p', { class: 'hint' }, c.t('limits.schedule_hint')),
      h(
        'div',
        { class: 'presets' },
        presets.map((pr) =>
          h(
            'button',
            {
              type: 'button',
              disabled: locked,
              onclick: () =>
                edit((form) => {
                  form.grid = pr.grid();
                }),
            },
            c.t(pr.label),
          ),
        ),
      ),
      h('div', { class: 'grid-wrap' }, gridEditor(c, f, locked)),
      h('p', { class: 'count' }, c.p('limits.hours_selected', countOn(f.grid))),
      !v.limits.exact && !edited ? h('p', { class: 'note' }, c.t('limits.inexact')) : null,
    ),
    h('p', { class: 'hint' }, c.t('limits.portal_note')),
    locked ? h('p', { class: 'help' }, c.t('status.no_access_help', { group: p.controlGroup })) : null,
    h(
      'div',
      { class: 'buttons' },
      fromFile
        ? h(
            'button',
            {
              type: 'button',
              class: 'link',
              disabled: l.busy || locked,
              onclick: () => void limitsAction('ResetLimits'),
            },
            c.t('limits.reset_to_config'),
          )
        : null,
      h('span', { class: 'spacer' }),
      h(
        'button',
        {
          type: 'button',
          disabled: !edited || l.busy,
          onclick: () => {
            l.form = null;
            l.message = null;
            render();
          },
        },
        c.t('limits.cancel'),
      ),
      h(
        'button',
        { type: 'button', class: 'primary', disabled: !edited || l.busy || locked, onclick: save },
        c.t(l.busy ? 'limits.saving' : 'limits.save'),
      ),
    ),
    messageLine(l.message, c),
  );
}

// ---- pairing screen

const pairSuccessDelayMs = 1500;

// The code as sent: without white space and dashes, upper case.
export function cleanCode(code: string): string {
  return code.replace(/[\s-]/g, '').toUpperCase();
}

async function pair(): Promise<void> {
  const s = state.pairing;
  const code = cleanCode(s.code);
  s.codeError = !/^[A-Z0-9]{8}$/.test(code);
  s.consentError = !s.agree;
  s.message = null;
  if (s.codeError || s.consentError) {
    render();
    return;
  }
  s.busy = true;
  render();
  const r = await call<PairResult>('Pair', code, true);
  s.busy = false;
  if ('failure' in r) {
    s.message = failureMessage(r.failure);
  } else if (r.value.ok) {
    s.message = { key: 'pairing.success', vars: { device: r.value.deviceId ?? '' }, error: false };
    s.code = '';
    setTimeout(() => choose('status'), pairSuccessDelayMs);
  } else if (r.value.error === 'invalid_code') {
    s.codeError = true;
  } else if (r.value.error === 'consent_required') {
    s.consentError = true;
  } else if (r.value.error === 'rate_limited') {
    const secs = r.value.retryAfterSec ?? 0;
    s.message =
      secs > 0
        ? { key: 'errors.rate_limited', vars: { seconds: secs }, error: true }
        : { key: 'errors.rate_limited_later', vars: {}, error: true };
  } else {
    s.message = errorMessage(r.value.error, r.value.detail);
  }
  render();
}

async function openConsent(): Promise<void> {
  const r = await call<string>('ConsentText');
  if ('failure' in r) {
    state.pairing.message = failureMessage(r.failure);
    render();
    return;
  }
  state.pairing.consent = String(r.value);
  render();
  document.getElementById('consent-close')?.focus();
}

function closeConsent(): void {
  if (state.pairing.consent === null) return;
  state.pairing.consent = null;
  render();
  document.getElementById('consent-link')?.focus();
}

function pairingScreen(c: Catalog): VNode {
  const s = state.pairing;
  return h(
    'div',
    { class: 'screen', 'data-key': 'pairing' },
    h('p', null, c.t('pairing.intro')),
    h(
      'form',
      {
        class: 'panel form',
        novalidate: true,
        onsubmit: (e: Event) => {
          e.preventDefault();
          if (!s.busy) void pair();
        },
      },
      h(
        'div',
        { class: 'field' },
        h('label', { for: 'code' }, c.t('pairing.code')),
        h('input', {
          id: 'code',
          class: 'code',
          type: 'text',
          maxlength: 12,
          placeholder: 'ABCD-2345',
          autocomplete: 'off',
          autocapitalize: 'characters',
          spellcheck: 'false',
          value: s.code,
          'aria-invalid': s.codeError ? 'true' : null,
          'aria-describedby': s.codeError ? 'code-error' : null,
          oninput: (e: Event) => {
            const el = e.target as HTMLInputElement;
            const start = el.selectionStart;
            const end = el.selectionEnd;
            const upper = el.value.toUpperCase().slice(0, 12);
            if (upper !== el.value) {
              el.value = upper;
              if (start !== null && end !== null) el.setSelectionRange(start, end);
            }
            s.code = upper;
          },
        }),
        s.codeError ? h('p', { id: 'code-error', class: 'field-error' }, c.t('errors.invalid_code')) : null,
      ),
      h(
        'section',
        { class: 'consent', 'aria-labelledby': 'consent-box-title' },
        h('h2', { id: 'consent-box-title' }, c.t('pairing.consent_title')),
        h('ul', null, ['pairing.consent_1', 'pairing.consent_2', 'pairing.consent_3'].map((k) => h('li', null, c.t(k)))),
        h(
          'a',
          {
            href: '#',
            id: 'consent-link',
            onclick: (e: Event) => {
              e.preventDefault();
              void openConsent();
            },
          },
          c.t('pairing.consent_link'),
        ),
      ),
      h(
        'div',
        { class: 'field' },
        h(
          'label',
          { class: 'check' },
          h('input', {
            id: 'agree',
            type: 'checkbox',
            checked: s.agree,
            'aria-invalid': s.consentError ? 'true' : null,
            'aria-describedby': s.consentError ? 'agree-error' : null,
            onchange: (e: Event) => {
              s.agree = (e.target as HTMLInputElement).checked;
              render();
            },
          }),
          h('span', null, c.t('pairing.agree')),
        ),
        s.consentError ? h('p', { id: 'agree-error', class: 'field-error' }, c.t('errors.consent_required')) : null,
      ),
      h(
        'div',
        { class: 'buttons' },
        h('span', { class: 'spacer' }),
        h('button', { type: 'submit', class: 'primary', disabled: s.busy }, c.t(s.busy ? 'pairing.pairing' : 'pairing.pair')),
      ),
    ),
    messageLine(s.message, c),
  );
}

function consentDialog(c: Catalog, text: string): VNode {
  return h(
    'div',
    { class: 'overlay', 'data-key': 'consent' },
    h(
      'div',
      { class: 'dialog', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'consent-title' },
      h('h2', { id: 'consent-title' }, c.t('pairing.consent_title')),
      h('pre', { class: 'consent-text', tabindex: 0 }, text),
      h(
        'div',
        { class: 'buttons' },
        h('span', { class: 'spacer' }),
        h('button', { type: 'button', id: 'consent-close', class: 'primary', onclick: closeConsent }, c.t('pairing.consent_close')),
      ),
    ),
  );
}

// ---- frame

async function setLanguage(tag: string): Promise<void> {
  state.pendingLanguage = tag;
  render();
  const r = await call<Payload>('SetLanguage', tag);
  state.pendingLanguage = null;
  if ('failure' in r) {
    const v = state.payload?.view;
    const screen = v === undefined ? 'status' : selected(v);
    state[screen].message = failureMessage(r.failure);
    render();
    return;
  }
  apply(r.value);
}

function header(c: Catalog, p: Payload): VNode {
  return h(
    'header',
    { class: 'header' },
    h('h1', null, c.t('app.title')),
    h(
      'select',
      {
        class: 'language',
        'aria-label': c.t('app.language'),
        value: state.pendingLanguage ?? p.language,
        onchange: (e: Event) => void setLanguage((e.target as HTMLSelectElement).value),
      },
      p.languages.map((l) => h('option', { value: l.tag, lang: l.tag }, l.name)),
    ),
  );
}

function tabs(c: Catalog, list: Screen[], current: Screen): VNode {
  const labels: Record<Screen, string> = { status: 'nav.status', limits: 'nav.limits', pairing: 'nav.pairing' };
  return h(
    'nav',
    { class: 'tabs', role: 'tablist' },
    list.map((s) =>
      h(
        'button',
        {
          type: 'button',
          role: 'tab',
          id: 'tab-' + s,
          'aria-selected': s === current ? 'true' : 'false',
          'aria-controls': 'panel',
          tabindex: s === current ? 0 : -1,
          onclick: () => choose(s),
          onkeydown: (e: KeyboardEvent) => {
            const step = e.key === 'ArrowRight' ? 1 : e.key === 'ArrowLeft' ? -1 : 0;
            if (step === 0) return;
            const next = list[(list.indexOf(s) + step + list.length) % list.length];
            choose(next);
            document.getElementById('tab-' + next)?.focus();
          },
        },
        c.t(labels[s]),
      ),
    ),
  );
}

function footer(c: Catalog, p: Payload): VNode {
  const v = p.view;
  const u = v.update;
  let update: string | null = null;
  if (u !== null && u !== undefined) {
    if (u.result !== undefined && u.result !== '') update = c.t('footer.update_' + u.result, { version: u.version ?? '' });
    else if (u.off !== undefined && u.off !== '') update = c.t('footer.update_' + u.off);
    else if (u.auto === true) update = c.t('footer.update_auto');
  }
  const pong = parseTime(v.lastPongAt);
  return h(
    'footer',
    { class: 'footer' },
    h('span', null, c.t('footer.version', { version: v.version !== '' ? v.version : p.appVersion })),
    update === null ? null : h('span', null, update),
    h(
      'span',
      null,
      pong === null ? c.t('footer.last_ping_never') : c.t('footer.last_ping', { ago: c.ago(v.lastPongAt, state.now) }),
    ),
    p.devBuild ? h('span', { class: 'dev' }, c.t('app.dev_build')) : null,
  );
}

function page(): Child[] {
  const c = cat();
  const p = state.payload;
  if (p === null) return [h('p', { class: 'loading', role: 'status' }, c.t('app.loading'))];
  const list = offered(p.view.pill);
  const current = selected(p.view);
  const screen =
    current === 'status' ? statusScreen(c, p) : current === 'limits' ? limitsScreen(c, p) : pairingScreen(c);
  const consent = current === 'pairing' ? state.pairing.consent : null;
  return [
    h(
      'div',
      { class: 'app', inert: consent !== null },
      header(c, p),
      tabs(c, list, current),
      h('main', { id: 'panel', role: 'tabpanel', 'aria-labelledby': 'tab-' + current }, screen),
      footer(c, p),
    ),
    consent !== null ? consentDialog(c, consent) : null,
  ];
}

let root: HTMLElement | null = null;
function render(): void {
  if (root === null) return;
  patch(root, page());
}

function init(): void {
  root = document.getElementById('root');
  render();
  document.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape') return;
    if (state.pairing.consent !== null) closeConsent();
    else if (state.status.menuOpen) {
      state.status.menuOpen = false;
      render();
      document.getElementById('pause-button')?.focus();
    }
  });
  document.addEventListener('click', (e) => {
    if (!state.status.menuOpen) return;
    const t = e.target;
    if (t instanceof Element && t.closest('.menu-wrap') !== null) return;
    state.status.menuOpen = false;
    render();
  });
  window.addEventListener('pointerup', () => {
    stroke = null;
  });
  // The page's own clock: "ago" texts, durations and same-day tests.
  setInterval(() => {
    state.now = Date.now();
    start();
    render();
  }, 1000);
  start();
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
else init();

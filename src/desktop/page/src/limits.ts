// The limits screen: bandwidth, monthly cap and reset day, and the weekly
// schedule on a grid painted with the pointer.
import type { Catalog } from './catalog';
import { h, type VNode } from './dom';
import { copyGrid, countOn, days, hours, presets } from './grid';
import { render } from './main';
import { messageLine } from './screens';
import { accessHelp } from './status';
import { call, cat, failureMessage, resultMessage, state, type LimitsForm, type Stroke } from './state';
import type { LimitsInput, Payload, Result, View } from './types';

// The painting stroke of the grid editor, and whether the click that ends a
// moving stroke must be ignored.
let stroke: Stroke | null = null;
let strokeMoved = false;

// The pointer went up anywhere: the stroke is over.
export function endStroke(): void {
  stroke = null;
}

const bandwidthSteps = [1, 2, 5, 10, 20, 50, 100, 200, 500, 1000];
const maxCapGB = 1_000_000;

function formFromView(v: View): LimitsForm {
  const l = v.limits;
  return {
    maxMbps: l.maxMbps,
    startMbps: l.maxMbps,
    capText: cat().decimal(l.monthlyGB),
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
// not a number from 0 to the maximum. An empty field is no cap, as 0 is.
export function parseCap(text: string): number {
  const t = text.trim().replace(',', '.');
  if (t === '') return 0;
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
    // The fixed layout takes its column widths from this first row: the
    // corner cell sets the day column's.
    h('th', { scope: 'col', class: 'day' }),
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

function sourceText(c: Catalog, v: View): string {
  switch (v.limits.source) {
    case 'file':
      return c.t('limits.source_file');
    case 'invalid':
      return c.t('limits.source_invalid', { reason: v.limitsError });
    case 'unknown':
      return c.t('limits.source_unknown');
    default:
      return c.t('limits.source_config');
  }
}

export function limitsScreen(c: Catalog, p: Payload): VNode {
  const v = p.view;
  const l = state.limits;
  const f = currentForm(v);
  const edited = l.form !== null;
  const locked = !v.canControl;
  const steps = sliderSteps(f);
  const position = Math.max(0, steps.indexOf(f.maxMbps > 0 ? f.maxMbps : 0));
  const source = v.limits.source;
  // A file in force or refused: the configured limits are a click away.
  const resettable = source === 'file' || source === 'invalid';
  const sourceLine = h('p', { class: 'source' }, sourceText(c, v));
  if (source === 'unknown') {
    // Nothing here is the agent's: no form of defaults passing for it.
    return h(
      'div',
      { class: 'screen', 'data-key': 'limits' },
      sourceLine,
      locked ? h('p', { class: 'help' }, accessHelp(c, p)) : null,
    );
  }
  return h(
    'div',
    { class: 'screen', 'data-key': 'limits' },
    sourceLine,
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
    // A heading, not a fieldset's legend: WebKitGTK draws a legend across
    // the panel's top border whatever the style says.
    h(
      'section',
      { class: 'panel schedule', 'aria-labelledby': 'schedule-title' },
      h('h2', { id: 'schedule-title' }, c.t('limits.schedule')),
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
    locked ? h('p', { class: 'help' }, accessHelp(c, p)) : null,
    h(
      'div',
      { class: 'buttons' },
      resettable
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

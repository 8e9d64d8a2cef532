// The status screen's chart of the data shared on each of the last 30 days,
// drawn as SVG bars from the view's usage history. Today and the start of the
// monthly period are marked; the exact figure of a day shows below the chart
// while a bar is pointed at, or while the chart has the keyboard focus (the
// arrow keys move between days). A table carries the same figures for screen
// readers.
import { parseTime, type Catalog } from './catalog';
import { h, type VNode } from './dom';
import type { View } from './types';

export const chartDays = 30;

// The day whose exact figure is shown, by pointer or keyboard; null: none.
let shown: string | null = null;
let focused = false;

function pad(n: number): string {
  return String(n).padStart(2, '0');
}

// "2026-12-18" for the local calendar day of t.
export function dayKey(t: Date): string {
  return `${t.getFullYear()}-${pad(t.getMonth() + 1)}-${pad(t.getDate())}`;
}

// The local calendar days ending with now's, oldest first. Built from the
// calendar, not by steps of 24 hours, so 23- and 25-hour days count once.
function lastDays(now: number): Date[] {
  const n = new Date(now);
  const out: Date[] = [];
  for (let i = chartDays - 1; i >= 0; i--) out.push(new Date(n.getFullYear(), n.getMonth(), n.getDate() - i));
  return out;
}

interface Day {
  key: string;
  date: Date;
  bytes: number;
  today: boolean;
  periodStart: boolean;
}

function daysOf(v: View, now: number): Day[] {
  const today = dayKey(new Date(now));
  const start = parseTime(v.monthly.periodStart);
  const startKey = start === null ? null : dayKey(new Date(start));
  return lastDays(now).map((date) => {
    const key = dayKey(date);
    let bytes = v.history[key] ?? 0;
    // status.json's count of today is fresher than the history's, which the
    // agent writes at most once a minute.
    if (key === today && v.agent === 'running') bytes = Math.max(bytes, v.todayBytes);
    return { key, date, bytes, today: key === today, periodStart: key === startKey };
  });
}

function dateText(c: Catalog, d: Date): string {
  return c.date(d.toISOString());
}

function exactText(c: Catalog, d: Day): string {
  return c.t('status.history_exact', { date: dateText(c, d.date), bytes: c.bytes(d.bytes), exact: c.number(d.bytes) });
}

// Geometry of the drawing, in its own units (it scales to the panel's width).
const width = 600;
const slot = width / chartDays;
const barGap = 4;
const top = 18;
const plotHeight = 110;
const labelsAt = top + plotHeight + 16;
const height = labelsAt + 6;

function bars(c: Catalog, days: Day[], largest: number, show: (key: string | null) => void): VNode[] {
  return days.map((d, i) => {
    const x = i * slot;
    const barHeight = largest > 0 ? Math.max(d.bytes > 0 ? 1.5 : 0, (d.bytes / largest) * plotHeight) : 0;
    const classes = ['bar', d.today ? 'today' : '', d.key === shown ? 'shown' : ''].filter((s) => s !== '').join(' ');
    return h(
      'g',
      { 'data-day': d.key, onpointerenter: () => show(d.key) },
      // The whole column answers the pointer, so a small day is easy to hit.
      h('rect', { class: 'hit', x, y: top, width: slot, height: plotHeight }),
      h('rect', {
        class: classes,
        x: (x + barGap / 2).toFixed(2),
        y: (top + plotHeight - barHeight).toFixed(2),
        width: (slot - barGap).toFixed(2),
        height: barHeight.toFixed(2),
        rx: 2,
      }),
      d.periodStart
        ? h('line', { class: 'period-start', x1: x, x2: x, y1: top - 14, y2: top + plotHeight })
        : null,
      d.today
        ? h('text', { class: 'label today-label', x: width, y: labelsAt, 'text-anchor': 'end' }, c.t('status.history_today'))
        : null,
    );
  });
}

export function usageChart(c: Catalog, v: View, now: number, rerender: () => void): VNode {
  const days = daysOf(v, now);
  const largest = Math.max(0, ...days.map((d) => d.bytes));
  const known = Object.keys(v.history).length > 0 || largest > 0;
  const title = h('h2', { id: 'history-title' }, c.t('status.history'));
  if (!known) {
    return h('section', { class: 'panel history', 'aria-labelledby': 'history-title' }, title, h('p', { class: 'hint history-none' }, c.t('status.history_none')));
  }
  if (shown !== null && !days.some((d) => d.key === shown)) shown = null;
  const show = (key: string | null) => {
    if (shown === key) return;
    shown = key;
    rerender();
  };
  const move = (e: KeyboardEvent) => {
    const at = days.findIndex((d) => d.key === shown);
    const last = days.length - 1;
    const next =
      e.key === 'ArrowLeft' ? Math.max(0, at < 0 ? last : at - 1)
      : e.key === 'ArrowRight' ? Math.min(last, at < 0 ? last : at + 1)
      : e.key === 'Home' ? 0
      : e.key === 'End' ? last
      : null;
    if (next === null) return;
    e.preventDefault();
    show(days[next].key);
  };
  const current = days.find((d) => d.key === shown) ?? null;
  const total = days.reduce((sum, d) => sum + d.bytes, 0);
  const start = days.find((d) => d.periodStart);
  const startX = start === undefined ? 0 : days.indexOf(start) * slot;
  // The scale and the period's label sit on opposite halves of the top row.
  const periodLeft = start !== undefined && startX < width / 2;
  return h(
    'section',
    { class: 'panel history', 'aria-labelledby': 'history-title' },
    title,
    h(
      'svg',
      {
        class: 'usage-chart',
        viewBox: `0 0 ${width} ${height}`,
        tabindex: 0,
        role: 'img',
        'aria-label': current !== null ? exactText(c, current) : c.t('status.history'),
        'aria-describedby': 'history-readout',
        onpointerleave: () => {
          if (!focused) show(null);
        },
        onfocus: () => {
          focused = true;
          show(shown ?? days[days.length - 1].key);
        },
        onblur: () => {
          focused = false;
          show(null);
        },
        onkeydown: move,
      },
      h('line', { class: 'axis', x1: 0, x2: width, y1: top + plotHeight, y2: top + plotHeight }),
      h(
        'text',
        { class: 'label scale', x: periodLeft ? width : 0, y: 10, 'text-anchor': periodLeft ? 'end' : 'start' },
        c.bytes(largest),
      ),
      start === undefined
        ? null
        : h(
            'text',
            { class: 'label period-label', x: periodLeft ? startX + 3 : startX - 3, y: 10, 'text-anchor': periodLeft ? 'start' : 'end' },
            c.t('status.history_period_start'),
          ),
      h('text', { class: 'label', x: 0, y: labelsAt }, dateText(c, days[0].date)),
      ...bars(c, days, largest, show),
    ),
    h(
      'p',
      { id: 'history-readout', class: 'history-readout', 'aria-live': 'polite' },
      current !== null ? exactText(c, current) : c.t('status.history_total', { bytes: c.bytes(total) }),
    ),
    h(
      'table',
      { class: 'sr-only' },
      h('caption', null, c.t('status.history')),
      h('thead', null, h('tr', null, h('th', { scope: 'col' }, c.t('status.history_day')), h('th', { scope: 'col' }, c.t('status.history_bytes')))),
      h(
        'tbody',
        null,
        days.map((d) =>
          h(
            'tr',
            null,
            h('th', { scope: 'row' }, dateText(c, d.date) + (d.today ? ` (${c.t('status.history_today')})` : '')),
            h('td', null, `${c.bytes(d.bytes)} (${c.number(d.bytes)})`),
          ),
        ),
      ),
    ),
  );
}

// The status screen: the pill, the device, today's traffic and the month,
// pausing and resuming.
import { parseTime, type Catalog } from './catalog';
import { h, type Child, type VNode } from './dom';
import { render } from './main';
import { messageLine } from './screens';
import { call, failureMessage, groupOf, resultMessage, state } from './state';
import type { Payload, Result, View } from './types';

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

// What a user outside the agent's group must do: join it, unless it is the
// superuser's group, which is a set-up to repair rather than to join.
export function accessHelp(c: Catalog, p: Payload): string {
  const group = groupOf(p);
  return c.t(group === 'root' ? 'status.no_access_root_help' : 'status.no_access_help', { group });
}

function helpLine(c: Catalog, p: Payload): string | null {
  switch (p.view.pill) {
    case 'not_running':
      return c.t('status.not_running_help');
    case 'not_installed':
      return c.t('status.not_installed_help');
    case 'no_access':
      return accessHelp(c, p);
    case 'limits_error':
      return p.view.limitsError !== '' ? c.t('status.limits_error_help', { reason: p.view.limitsError }) : null;
    case 'unpaired':
      return c.t('status.unpaired_help');
    case 'revoked':
      return c.t('status.revoked_help');
    default:
      return null;
  }
}

function deviceText(c: Catalog, v: View): string {
  if (v.deviceId === '') return c.t('status.device_unknown');
  return v.lastKnown ? c.t('status.device_last_known', { device: v.deviceId }) : v.deviceId;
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

export function statusScreen(c: Catalog, p: Payload): VNode {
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
        h('dd', null, deviceText(c, v)),
      ),
      h('div', { class: 'fact' }, h('dt', null, c.t('status.location')), h('dd', null, locationText(c, v))),
    ),
    v.agent === 'running' ? runningBlock(c, v) : null,
    actions(c, p),
    // The way back from a refused limits file, where the refusal shows.
    v.pill === 'limits_error'
      ? h(
          'p',
          { class: 'reset' },
          h(
            'button',
            {
              type: 'button',
              class: 'link',
              disabled: state.status.busy || !v.canControl,
              onclick: () => void statusAction('ResetLimits'),
            },
            c.t('limits.reset_to_config'),
          ),
        )
      : null,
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

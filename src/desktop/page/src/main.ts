// The desktop window's page. It keeps no state of its own beyond the forms
// being edited: it shows the last payload the shell sent and calls the
// shell's bound methods for every action. This file is the frame (header,
// tabs, footer) and the start; each screen has a file of its own.
import { parseTime, type Catalog } from './catalog';
import { h, patch, type Child, type VNode } from './dom';
import { endStroke, limitsScreen } from './limits';
import { closeConsent, consentDialog, pairingScreen } from './pairing';
import { apply, start } from './payloads';
import { choose, offered, selected } from './screens';
import { call, cat, failureMessage, state, type Screen } from './state';
import { statusScreen } from './status';
import type { Payload } from './types';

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
      pong === null
        ? c.t('footer.last_ping_never')
        : c.t(v.lastKnown ? 'footer.last_ping_last_known' : 'footer.last_ping', { ago: c.ago(v.lastPongAt, state.now) }),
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
export function render(): void {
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
  window.addEventListener('pointerup', endStroke);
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

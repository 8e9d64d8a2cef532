// Which screens a state offers, the one shown, and a screen's message line.
import type { Catalog } from './catalog';
import { h, type Child } from './dom';
import { render } from './main';
import { state, type Message, type Screen } from './state';
import type { View } from './types';

export function offered(pill: string): Screen[] {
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

export function selected(v: View): Screen {
  const list = offered(v.pill);
  return state.chosen !== null && list.includes(state.chosen) ? state.chosen : list[0];
}

export function choose(s: Screen): void {
  state.chosen = s;
  state.status.menuOpen = false;
  render();
}

export function messageLine(m: Message | null, c: Catalog): Child {
  if (m === null) return null;
  return h('p', { class: m.error ? 'message error' : 'message ok', role: m.error ? 'alert' : null }, c.t(m.key, m.vars));
}

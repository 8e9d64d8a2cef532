// Payloads from the shell: the answer to State and every "state" event.
import { bridge, cat, state } from './state';
import { render } from './main';
import type { CorvaneBridge, Payload } from './types';

// A message is about the agent's state it was given in: when that state
// changes, it goes (a note made to outlive the change stays for that one).
function forgetMessages(): void {
  for (const screen of [state.status, state.limits, state.pairing]) {
    if (screen.message?.keep === true) screen.message = { ...screen.message, keep: false };
    else screen.message = null;
  }
}

export function apply(p: Payload | null | undefined): void {
  if (p === null || p === undefined || typeof p !== 'object' || p.view === undefined || p.view === null) return;
  if (state.payload !== null && state.payload.view.agent !== p.view.agent) forgetMessages();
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
export function start(): void {
  const b = bridge();
  if (started || b === undefined) return;
  started = true;
  b.on('state', (p: Payload) => {
    state.fromEvent = true;
    apply(p);
  });
  askState(b);
}

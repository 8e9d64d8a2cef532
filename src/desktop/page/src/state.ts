// The page's state and what every screen uses: the payload last shown, each
// screen's form and message, the catalogs, and the calls to the shell.
import { Catalog, guessLanguage, type Vars } from './catalog';
import type { CorvaneBridge, Grid, Payload, Result } from './types';

export type Screen = 'status' | 'limits' | 'pairing';

// A message kept as its key, so that it follows a change of language.
export interface Message {
  key: string;
  vars: Vars;
  error: boolean;
  // Outlives one change of the agent's state: a note about the change that
  // is on its way (a pairing that made the agent start sharing).
  keep?: boolean;
}

export interface LimitsForm {
  maxMbps: number;
  startMbps: number; // the value the form started from, kept on the slider
  capText: string;
  resetDay: number;
  grid: Grid;
}

export interface Stroke {
  value: boolean;
  day: number;
  hour: number;
  moved: boolean;
}

export const state = {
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

const catalogs = new Map<string, Catalog>();
export function catalogFor(lang: string): Catalog {
  let c = catalogs.get(lang);
  if (c === undefined) {
    c = new Catalog(lang);
    catalogs.set(lang, c);
  }
  return c;
}

export function cat(): Catalog {
  return catalogFor(state.payload?.language ?? guessLanguage(navigator.languages));
}

export function bridge(): CorvaneBridge | undefined {
  return window.corvaneBridge;
}

// Calls a bound method; a failure of the shell itself becomes a Result-like
// error so that every caller shows it the same way.
export async function call<T>(method: string, ...args: unknown[]): Promise<{ value: T } | { failure: string }> {
  const b = bridge();
  if (b === undefined) return { failure: 'no bridge' };
  try {
    return { value: (await b.call(method, ...args)) as T };
  } catch (e) {
    return { failure: e instanceof Error ? e.message : String(e) };
  }
}

// The group a user must join to control the agent: the one that really owns
// the control directory, else the one the agent's set-up uses.
export function groupOf(p: Payload | null): string {
  if (p === null) return '';
  return p.view.group !== '' ? p.view.group : p.controlGroup;
}

export function errorMessage(code: string | undefined, detail: string | undefined): Message {
  return {
    key: 'errors.' + (code !== undefined && code !== '' ? code : 'unknown'),
    vars: { group: groupOf(state.payload), detail: detail ?? '' },
    error: true,
  };
}

export function failureMessage(text: string): Message {
  return errorMessage('unknown', text);
}

export function resultMessage(r: Result, okKey: string | null): Message | null {
  if (r.ok) return okKey === null ? null : { key: okKey, vars: {}, error: false };
  return errorMessage(r.error, r.detail);
}

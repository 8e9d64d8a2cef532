// The pairing screen: the code, the consent and its full text in a dialog.
import type { Catalog } from './catalog';
import { h, type VNode } from './dom';
import { render } from './main';
import { choose, messageLine, offered } from './screens';
import { call, errorMessage, failureMessage, state } from './state';
import type { PairResult } from './types';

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
    // The pairing screen goes as the agent starts sharing: the owner reads
    // the news on the status screen, through the change it announces.
    const waiting = state.payload !== null && offered(state.payload.view.pill).includes('pairing');
    state.status.message = { key: 'pairing.success', vars: { device: r.value.deviceId ?? '' }, error: false, keep: waiting };
    s.code = '';
    choose('status');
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

// The consent text comes wrapped at about 70 characters for a terminal; the
// dialog is narrower and wraps it again. Its own breaks inside a paragraph or
// a list item go (a line indented to continue an item too), so the dialog
// alone wraps; blank lines and the lines that start an item ("- ") stay.
export function unwrapLines(text: string): string {
  const out: string[] = [];
  for (const line of text.split('\n')) {
    const prev = out.length > 0 ? out[out.length - 1] : '';
    if (prev.trim() !== '' && line.trim() !== '' && !line.startsWith('- ')) {
      out[out.length - 1] = prev.trimEnd() + ' ' + line.trim();
    } else {
      out.push(line);
    }
  }
  return out.join('\n');
}

async function openConsent(): Promise<void> {
  const r = await call<string>('ConsentText');
  if ('failure' in r) {
    state.pairing.message = failureMessage(r.failure);
    render();
    return;
  }
  state.pairing.consent = unwrapLines(String(r.value));
  render();
  document.getElementById('consent-close')?.focus();
}

export function closeConsent(): void {
  if (state.pairing.consent === null) return;
  state.pairing.consent = null;
  render();
  document.getElementById('consent-link')?.focus();
}

export function pairingScreen(c: Catalog): VNode {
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

export function consentDialog(c: Catalog, text: string): VNode {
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

// Messages and formatting in the payload's language. The locale files are the
// ones the shell embeds; they are bundled here as they are.
import en from '../../locales/en.json';
import vi from '../../locales/vi.json';

type Plural = Partial<Record<Intl.LDMLPluralRule, string>> & { other: string };
type Message = string | Plural;
export type Vars = Record<string, string | number>;

const pluralCategories = new Set(['zero', 'one', 'two', 'few', 'many', 'other']);

function isPlural(o: Record<string, unknown>): boolean {
  const keys = Object.keys(o);
  return (
    keys.length > 0 &&
    'other' in o &&
    keys.every((k) => pluralCategories.has(k) && typeof o[k] === 'string')
  );
}

// Nested groups become dotted keys; plural objects stay whole.
export function flatten(obj: Record<string, unknown>, prefix = '', out = new Map<string, Message>()): Map<string, Message> {
  for (const [k, v] of Object.entries(obj)) {
    const key = prefix + k;
    if (typeof v === 'string') out.set(key, v);
    else if (v !== null && typeof v === 'object' && !Array.isArray(v)) {
      const o = v as Record<string, unknown>;
      if (isPlural(o)) out.set(key, o as Plural);
      else flatten(o, key + '.', out);
    }
  }
  return out;
}

const catalogs = new Map<string, Map<string, Message>>([
  ['en', flatten(en)],
  ['vi', flatten(vi)],
]);
const english = catalogs.get('en') as Map<string, Message>;

function localeOf(lang: string): string {
  const intl = catalogs.get(lang)?.get('_meta.intl') ?? english.get('_meta.intl');
  return typeof intl === 'string' && intl !== '' ? intl : 'en-US';
}

// The language to show the loading text in, before the shell has said.
export function guessLanguage(preferred: readonly string[]): string {
  for (const p of preferred) {
    const base = p.toLowerCase().split(/[-_]/)[0];
    if (catalogs.has(base)) return base;
  }
  return 'en';
}

// Monday 2026-10-05 (UTC) starts the week whose days name the grid's rows.
const referenceMonday = Date.UTC(2026, 9, 5);
const dayMs = 86_400_000;

export class Catalog {
  readonly lang: string;
  readonly locale: string;
  private readonly messages: Map<string, Message>;
  private readonly varNumber: Intl.NumberFormat;
  private readonly numberCache = new Map<number, Intl.NumberFormat>();
  private readonly plurals: Intl.PluralRules;

  constructor(lang: string) {
    this.lang = lang;
    this.locale = localeOf(lang);
    this.messages = catalogs.get(lang) ?? english;
    this.varNumber = new Intl.NumberFormat(this.locale, { maximumFractionDigits: 2 });
    this.plurals = new Intl.PluralRules(this.locale);
  }

  private lookup(key: string): Message | undefined {
    return this.messages.get(key) ?? english.get(key);
  }

  private fill(text: string, vars: Vars): string {
    return text.replace(/\{([A-Za-z0-9_]+)\}/g, (whole, name: string) => {
      if (!Object.prototype.hasOwnProperty.call(vars, name)) return whole;
      const v = vars[name];
      return typeof v === 'number' ? this.varNumber.format(v) : v;
    });
  }

  // A missing key, a group or a plural object shows as the key itself.
  t(key: string, vars: Vars = {}): string {
    const m = this.lookup(key);
    if (typeof m !== 'string' || m === '') return key;
    return this.fill(m, vars);
  }

  p(key: string, count: number, vars: Vars = {}): string {
    const m = this.lookup(key);
    if (m === undefined || typeof m === 'string') return key;
    const form = m[this.plurals.select(Math.abs(Math.trunc(count)))];
    const text = form !== undefined && form !== '' ? form : m.other;
    return this.fill(text, { count, ...vars });
  }

  number(n: number, maxDecimals = 0): string {
    let f = this.numberCache.get(maxDecimals);
    if (f === undefined) {
      f = new Intl.NumberFormat(this.locale, { maximumFractionDigits: maxDecimals });
      this.numberCache.set(maxDecimals, f);
    }
    return f.format(n);
  }

  // A number as the owner types it into a field: every digit it has, no
  // grouping, the language's decimal separator (1,5 in Vietnamese).
  decimal(n: number): string {
    const sep = new Intl.NumberFormat(this.locale).formatToParts(1.5).find((p) => p.type === 'decimal')?.value;
    return String(n).replace('.', sep ?? '.');
  }

  bytes(n: number): string {
    const units = ['B', 'kB', 'MB', 'GB', 'TB'];
    let v = n;
    let i = 0;
    while (v >= 1000 && i < units.length - 1) {
      v /= 1000;
      i++;
    }
    const decimals = i === 0 || v >= 100 ? 0 : v >= 10 ? 1 : 2;
    return `${this.number(v, decimals)} ${units[i]}`;
  }

  rate(bytesPerSec: number): string {
    const bits = bytesPerSec * 8;
    if (bits >= 1e9) return `${this.number(bits / 1e9, 1)} Gbps`;
    if (bits >= 1e6) return `${this.number(bits / 1e6, bits >= 1e8 ? 0 : 1)} Mbps`;
    return `${this.number(bits / 1e3, 0)} kbps`;
  }

  // The time of day when the instant is on now's date, else date and time.
  time(iso: string, now: number): string {
    const t = parseTime(iso);
    if (t === null) return '';
    const d = new Date(t);
    const n = new Date(now);
    const sameDay =
      d.getFullYear() === n.getFullYear() && d.getMonth() === n.getMonth() && d.getDate() === n.getDate();
    const opts: Intl.DateTimeFormatOptions = sameDay ? { timeStyle: 'short' } : { dateStyle: 'medium', timeStyle: 'short' };
    return new Intl.DateTimeFormat(this.locale, opts).format(d);
  }

  date(iso: string): string {
    const t = parseTime(iso);
    return t === null ? '' : new Intl.DateTimeFormat(this.locale, { dateStyle: 'medium' }).format(new Date(t));
  }

  duration(seconds: number): string {
    const total = Math.max(0, Math.floor(seconds / 60));
    const days = Math.floor(total / 1440);
    const hours = Math.floor((total % 1440) / 60);
    const minutes = total % 60;
    if (days > 0) return this.t('duration.days_hours', { days, hours });
    if (hours > 0) return this.t('duration.hours_minutes', { hours, minutes });
    return this.t('duration.minutes', { minutes });
  }

  ago(iso: string, now: number): string {
    const t = parseTime(iso);
    if (t === null) return '';
    const secs = Math.round((t - now) / 1000);
    const abs = Math.abs(secs);
    if (abs < 5) return this.t('footer.just_now');
    const rtf = new Intl.RelativeTimeFormat(this.locale, { numeric: 'always' });
    if (abs < 60) return rtf.format(secs, 'second');
    if (abs < 3600) return rtf.format(Math.trunc(secs / 60), 'minute');
    if (abs < 86400) return rtf.format(Math.trunc(secs / 3600), 'hour');
    return rtf.format(Math.trunc(secs / 86400), 'day');
  }

  // Row d of the grid, Monday first.
  weekday(d: number): string {
    return new Intl.DateTimeFormat(this.locale, { weekday: 'short', timeZone: 'UTC' }).format(
      new Date(referenceMonday + d * dayMs),
    );
  }
}

// Milliseconds since the epoch, or null for "" and text that is no time.
export function parseTime(iso: string): number | null {
  if (iso === '') return null;
  const t = Date.parse(iso);
  return Number.isNaN(t) ? null : t;
}

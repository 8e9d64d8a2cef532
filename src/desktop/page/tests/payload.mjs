// Payloads as the shell sends them: every View key present.
import { NOW } from './harness.mjs';

export const grid = (on) => Array.from({ length: 7 }, (_, d) => Array.from({ length: 24 }, (_, h) => on(d, h)));
export const evenings = grid((d, h) => d >= 5 || h >= 18);

const ago = (sec) => new Date(NOW.getTime() - sec * 1000).toISOString().replace('.000Z', 'Z');

export function view(over = {}) {
  const base = {
    agent: 'running',
    pill: 'sharing',
    until: '',
    paused: false,
    canControl: true,
    deviceId: 'dev-4f2a9c71',
    lastKnown: false,
    location: { city: 'Hanoi', country: 'VN', isp: 'VNPT' },
    connected: true,
    connectedSince: ago(2 * 3600 + 13 * 60 + 5),
    lastPongAt: ago(12),
    activeStreams: 3,
    todayBytes: 1_234_567_890,
    rateBytesPerSec: 1_250_000,
    maxBytesPerSec: 2_500_000,
    edgeTighter: false,
    monthly: {
      usedBytes: 42_500_000_000,
      capBytes: 100_000_000_000,
      periodStart: '2026-03-01T00:00:00Z',
      periodEnd: '2026-04-01T00:00:00Z',
      resetDay: 1,
    },
    limits: { source: 'file', maxMbps: 20, monthlyGB: 100, resetDay: 1, grid: evenings, exact: true },
    version: '0.1.0-beta',
    update: { auto: true },
    error: '',
    limitsError: '',
    group: '',
  };
  return {
    ...base,
    ...over,
    monthly: { ...base.monthly, ...over.monthly },
    limits: { ...base.limits, ...over.limits },
  };
}

// A view of an agent that is not running: only the state's own fields.
export function stoppedView(agent, over = {}) {
  return view({
    agent,
    pill: agent,
    deviceId: '',
    location: null,
    connected: false,
    connectedSince: '',
    lastPongAt: '',
    activeStreams: 0,
    todayBytes: 0,
    rateBytesPerSec: 0,
    maxBytesPerSec: 0,
    monthly: { usedBytes: 0, capBytes: 0, periodStart: '', periodEnd: '', resetDay: 0 },
    limits: { source: 'config' },
    version: '',
    update: null,
    ...over,
  });
}

export function payload(v = view(), over = {}) {
  return {
    view: v,
    language: 'en',
    languages: [
      { tag: 'en', name: 'English', intl: 'en-US' },
      { tag: 'vi', name: 'Tiếng Việt', intl: 'vi-VN' },
    ],
    appVersion: '0.1.0-beta',
    devBuild: false,
    hasPortal: true,
    controlGroup: 'CorvaneUsers',
    now: NOW.toISOString(),
    hostname: 'workstation',
    ...over,
  };
}

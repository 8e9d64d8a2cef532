// The records the shell sends and takes. Keys as the shell writes them; every
// key of View is always present, times are RFC 3339 text or "".

export type Grid = boolean[][];

export interface Location {
  city: string;
  country: string;
  isp: string;
}

export interface Monthly {
  usedBytes: number;
  capBytes: number;
  periodStart: string;
  periodEnd: string;
  resetDay: number;
}

export interface Limits {
  source: string;
  maxMbps: number;
  monthlyGB: number;
  resetDay: number;
  grid: Grid;
  exact: boolean;
}

// The agent's self-update record, passed through with the agent's own keys;
// empty ones are left out.
export interface UpdateInfo {
  auto?: boolean;
  off?: string;
  last_check?: string;
  result?: string;
  version?: string;
}

export interface View {
  agent: string;
  pill: string;
  until: string;
  paused: boolean;
  canControl: boolean;
  deviceId: string;
  lastKnown: boolean; // the device id and last ping are a stopped agent's
  location: Location | null;
  connected: boolean;
  connectedSince: string;
  lastPongAt: string;
  activeStreams: number;
  todayBytes: number;
  rateBytesPerSec: number;
  maxBytesPerSec: number;
  edgeTighter: boolean;
  monthly: Monthly;
  limits: Limits;
  version: string;
  update: UpdateInfo | null;
  error: string;
  limitsError: string; // why the owner's limits file is refused
  group: string; // the group that owns the control directory; "" when unknown
}

export interface Language {
  tag: string;
  name: string;
  intl: string;
}

export interface Payload {
  view: View;
  language: string;
  languages: Language[];
  appVersion: string;
  devBuild: boolean;
  hasPortal: boolean;
  controlGroup: string;
  now: string;
  hostname: string;
}

export interface Result {
  ok: boolean;
  error?: string;
  detail?: string;
}

export interface PairResult extends Result {
  deviceId?: string;
  retryAfterSec?: number;
}

export interface LimitsInput {
  maxMbps: number;
  monthlyGB: number;
  resetDay: number;
  grid: Grid;
}

export interface CorvaneBridge {
  call(method: string, ...args: unknown[]): Promise<any>;
  on(event: string, cb: (data: any) => void): void;
}

declare global {
  interface Window {
    corvaneBridge?: CorvaneBridge;
  }
}

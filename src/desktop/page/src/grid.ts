// The week of hour cells: 7 rows (Monday first) of 24 hours.
import type { Grid } from './types';

export const days = 7;
export const hours = 24;

export function makeGrid(on: (day: number, hour: number) => boolean): Grid {
  return Array.from({ length: days }, (_, d) => Array.from({ length: hours }, (_, h) => on(d, h)));
}

// A well-formed copy: rows or cells the shell left out count as off.
export function copyGrid(g: Grid | null | undefined): Grid {
  return makeGrid((d, h) => g?.[d]?.[h] === true);
}

export function countOn(g: Grid): number {
  return g.reduce((n, row) => n + row.filter(Boolean).length, 0);
}

export interface Preset {
  label: string;
  grid: () => Grid;
}

export const presets: Preset[] = [
  { label: 'limits.preset_always', grid: () => makeGrid(() => true) },
  // Saturday and Sunday all day, weekdays from 18:00 to midnight.
  { label: 'limits.preset_evenings', grid: () => makeGrid((d, h) => d >= 5 || h >= 18) },
  // Every day from 22:00 to 07:00.
  { label: 'limits.preset_nights', grid: () => makeGrid((_, h) => h >= 22 || h < 7) },
];

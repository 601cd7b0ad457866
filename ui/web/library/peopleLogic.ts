// The people panel's avatar sizes and display names.
import type { Person } from "../bridge/types";

export const FACE_MODEL = "faces-yunet-sface";
export const SIZE_KEY = "people.avatarSize";
export const SHOWN = 24;
export const SIZES: readonly { cols: number; px: number }[] = [
  { cols: 4, px: 40 },
  { cols: 3, px: 56 },
  { cols: 2, px: 80 },
];

/** The stored avatar size index: 0, 1 or 2; anything else gives the middle size. */
export function parseSize(stored: string | null | undefined): number {
  if (stored === null || stored === undefined || stored.trim() === "") return 1;
  const n = Number(stored);
  return n === 0 || n === 1 || n === 2 ? n : 1;
}

export function readSize(): number {
  try {
    return parseSize(window.localStorage.getItem(SIZE_KEY));
  } catch {
    return 1;
  }
}

export function writeSize(n: number): void {
  try {
    window.localStorage.setItem(SIZE_KEY, String(n));
  } catch {
    // an unwritable storage only forgets the size
  }
}

export interface Named {
  person: Person;
  label: string;
  named: boolean;
}

export function displayNames(people: readonly Person[], unnamed: (n: number) => string): Named[] {
  return people.map((p, i) => ({ person: p, label: p.name ? p.name : unnamed(i + 1), named: !!p.name }));
}

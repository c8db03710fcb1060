// Standard base64 (padded), decoded to bytes without the browser's string
// round trip: the page's large replies are base64 text of image files.

const ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const INVALID = 255;
const PAD = 64;
const VALUES = new Uint8Array(256).fill(INVALID);
for (let i = 0; i < ALPHABET.length; i++) VALUES[ALPHABET.charCodeAt(i)] = i;
VALUES["=".charCodeAt(0)] = PAD;

// Decodes the whole groups of four characters in src[from, to) into out
// from `at`; gives the position after the last byte written, or -1 at a
// character outside the alphabet (padding included).
export function decodeGroups(src: Uint8Array, from: number, to: number, out: Uint8Array, at: number): number {
  let o = at;
  for (let i = from; i + 4 <= to; i += 4) {
    const a = VALUES[src[i]];
    const b = VALUES[src[i + 1]];
    const c = VALUES[src[i + 2]];
    const d = VALUES[src[i + 3]];
    // Any invalid or padding character has a bit above the low six.
    if ((a | b | c | d) & 0xc0) return -1;
    const v = (a << 18) | (b << 12) | (c << 6) | d;
    out[o++] = v >> 16;
    out[o++] = (v >> 8) & 0xff;
    out[o++] = v & 0xff;
  }
  return o;
}

// The number of bytes of padded base64 text of `n` characters ending in
// `last2` (its last two character codes).
export const decodedLength = (n: number, last2: [number, number]) => (n / 4) * 3 - (last2[1] === 61 ? (last2[0] === 61 ? 2 : 1) : 0);

// Decodes the last group of four characters (the one that may be padded)
// into out at `at`; false when it is not valid.
export function decodeLastGroup(src: Uint8Array, i: number, out: Uint8Array, at: number): boolean {
  const pad = src[i + 3] === 61 ? (src[i + 2] === 61 ? 2 : 1) : 0;
  if (!pad) return decodeGroups(src, i, i + 4, out, at) >= 0;
  const a = VALUES[src[i]];
  const b = VALUES[src[i + 1]];
  const c = pad === 2 ? 0 : VALUES[src[i + 2]];
  if ((a | b | c) & 0xc0) return false;
  const v = (a << 18) | (b << 12) | (c << 6);
  out[at] = v >> 16;
  if (pad === 1) out[at + 1] = (v >> 8) & 0xff;
  return true;
}

// The bytes of base64 text given as its character codes (one byte each), or
// null when it is not strict padded base64: a length that is not a multiple
// of four, a character outside the alphabet, padding before the end.
export function decodeBase64Chars(chars: Uint8Array): Uint8Array<ArrayBuffer> | null {
  const n = chars.length;
  if (n % 4 !== 0) return null;
  if (n === 0) return new Uint8Array(0);
  const out = new Uint8Array(decodedLength(n, [chars[n - 2], chars[n - 1]]));
  const at = decodeGroups(chars, 0, n - 4, out, 0);
  return at >= 0 && decodeLastGroup(chars, n - 4, out, at) ? out : null;
}

// The bytes of base64 text, or null when it is not base64 even as the
// browser's own decoder reads it.
export function base64Bytes(text: string): Uint8Array<ArrayBuffer> | null {
  const from = (Uint8Array as unknown as { fromBase64?: (s: string) => Uint8Array<ArrayBuffer> }).fromBase64;
  if (from) {
    try {
      return from(text);
    } catch {
      // Not strict base64: read as the browser's decoder reads it.
    }
  }
  let bin: string;
  try {
    bin = atob(text);
  } catch {
    return null;
  }
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  return bytes;
}

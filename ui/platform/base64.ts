// Standard base64 (padded), decoded to bytes without the browser's string
// round trip: the page's large replies are base64 text of image files.

const ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const INVALID = 255;
const PAD = 64;
const VALUES = new Uint8Array(256).fill(INVALID);
for (let i = 0; i < ALPHABET.length; i++) VALUES[ALPHABET.charCodeAt(i)] = i;
VALUES["=".charCodeAt(0)] = PAD;

// The bytes of base64 text given as its character codes (one byte each), or
// null when it is not strict padded base64: a length that is not a multiple
// of four, a character outside the alphabet, padding before the end.
export function decodeBase64Chars(chars: Uint8Array): Uint8Array<ArrayBuffer> | null {
  const n = chars.length;
  if (n % 4 !== 0) return null;
  if (n === 0) return new Uint8Array(0);
  const pad = chars[n - 1] === 61 ? (chars[n - 2] === 61 ? 2 : 1) : 0;
  const out = new Uint8Array((n / 4) * 3 - pad);
  const whole = pad ? n - 4 : n;
  let o = 0;
  for (let i = 0; i < whole; i += 4) {
    const a = VALUES[chars[i]];
    const b = VALUES[chars[i + 1]];
    const c = VALUES[chars[i + 2]];
    const d = VALUES[chars[i + 3]];
    // Any invalid or padding character has a bit above the low six.
    if ((a | b | c | d) & 0xc0) return null;
    const v = (a << 18) | (b << 12) | (c << 6) | d;
    out[o++] = v >> 16;
    out[o++] = (v >> 8) & 0xff;
    out[o++] = v & 0xff;
  }
  if (pad) {
    const a = VALUES[chars[n - 4]];
    const b = VALUES[chars[n - 3]];
    const c = pad === 2 ? 0 : VALUES[chars[n - 2]];
    if ((a | b | c) & 0xc0) return null;
    const v = (a << 18) | (b << 12) | (c << 6);
    out[o] = v >> 16;
    if (pad === 1) out[o + 1] = (v >> 8) & 0xff;
  }
  return out;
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

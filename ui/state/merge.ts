// Deep merge of stored state into the defaults.
export type Plain = Record<string, unknown>;

export function isPlainObject(v: unknown): v is Plain {
  if (v === null || typeof v !== "object" || Array.isArray(v)) return false;
  const proto = Object.getPrototypeOf(v);
  return proto === Object.prototype || proto === null;
}

function key(v: unknown): string {
  return typeof v === "object" && v !== null ? "o:" + JSON.stringify(v) : typeof v + ":" + String(v);
}

// Objects: the members of `current` first, then those only `stored` has,
// members of both merged again. Lists: the elements of `current`, then those
// of `stored`, each value once (a stored selection [0] over the default [0]
// stays [0] instead of growing at every start). Anything else: `stored`.
export function deepMerge<T>(current: T, stored: unknown): T {
  if (isPlainObject(current) && isPlainObject(stored)) {
    const out: Plain = {};
    for (const k of Object.keys(current)) out[k] = k in stored ? deepMerge(current[k], stored[k]) : current[k];
    for (const k of Object.keys(stored)) if (!(k in current)) out[k] = stored[k];
    return out as T;
  }
  if (Array.isArray(current) && Array.isArray(stored)) {
    const seen = new Set<string>();
    const out: unknown[] = [];
    for (const v of [...current, ...stored]) {
      const k = key(v);
      if (seen.has(k)) continue;
      seen.add(k);
      out.push(v);
    }
    return out as T;
  }
  return stored as T;
}

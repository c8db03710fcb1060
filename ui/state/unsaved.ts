// Changes not yet answered by the catalog, kept in the page's storage
// (localStorage), so that neither a reload, nor a closed tab, nor a Korvel
// ended and started again loses them: the next start of the page sends
// them before anything else.
//
// Each tab keeps its own list under a key of its own (the tab's id lives in
// its session storage, which a reload keeps). When the page goes away, what
// it could not hand over is marked as left; the next start of the page, in
// this tab or another, takes every list left and its own tab's list, and
// removes them from the storage as it takes them, so that each is sent once.
export interface UnsavedStore<E> {
  // The changes waiting now, replacing those kept before.
  keep(entries: E[]): void;
  // The page goes away: these are what the next start of the page sends.
  leave(entries: E[]): void;
  // What earlier pages left, oldest first; taken out of the storage.
  claim(): E[];
}

interface Kept<E> {
  left: boolean;
  at: number;
  entries: E[];
}

const PREFIX = "korvel-unsaved:";

function tabId(session: Storage | null): string {
  const made = () => Date.now().toString(36) + Math.random().toString(36).slice(2, 10);
  if (!session) return made();
  let id = session.getItem("korvel-tab");
  if (!id) session.setItem("korvel-tab", (id = made()));
  return id;
}

const browserStorage = (which: "localStorage" | "sessionStorage"): Storage | null => {
  try {
    return typeof window === "undefined" ? null : window[which];
  } catch {
    return null;
  }
};

export function unsavedStore<E>(
  name: string,
  storage: Storage | null = browserStorage("localStorage"),
  session: Storage | null = browserStorage("sessionStorage"),
): UnsavedStore<E> {
  const tab = tabId(session);
  const own = `${PREFIX}${name}:${tab}`;
  const write = (entries: E[], left: boolean) => {
    if (!storage) return;
    try {
      if (entries.length === 0) storage.removeItem(own);
      else storage.setItem(own, JSON.stringify({ left, at: Date.now(), entries } satisfies Kept<E>));
    } catch (e) {
      // Full: the changes are still in the page and on their way.
      console.error("The changes waiting could not be kept in the page's storage", e);
    }
  };
  return {
    keep: (entries) => write(entries, false),
    leave: (entries) => write(entries, true),
    claim() {
      if (!storage) return [];
      const found: Kept<E>[] = [];
      const keys: string[] = [];
      for (let i = 0; i < storage.length; i++) {
        const k = storage.key(i);
        if (k && k.startsWith(`${PREFIX}${name}:`)) keys.push(k);
      }
      for (const k of keys) {
        const text = storage.getItem(k);
        let kept: Kept<E> | null;
        try {
          kept = text ? (JSON.parse(text) as Kept<E>) : null;
        } catch {
          kept = null;
        }
        // Another tab's list that it still works on stays with it.
        if (k !== own && kept && !kept.left) continue;
        storage.removeItem(k);
        if (kept && Array.isArray(kept.entries)) found.push(kept);
      }
      found.sort((a, b) => a.at - b.at);
      return found.flatMap((k) => k.entries);
    },
  };
}

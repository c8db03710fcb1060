// Metadata writes of one image go to the core one after another, in the
// order they were made: the core runs every command as its own task, so
// writes in flight together could land in any order and leave an older
// text stored than the one last typed. A write that Korvel did not answer
// is sent again until it does; one refused for the page's token waits for
// the new address. The newest text of every field not yet answered is kept
// in the page's storage and, when the page goes away, handed over like the
// marks (see attributeWrites.ts): the next start of the page sends what is
// left first.
import { failureKind } from "../platform/failures";
import { atPageEnd, leavingForNewAddress } from "../platform/pageEnd";
import { stallWatch, type StallWatch } from "../state/stallWatch";
import { unsavedStore, type UnsavedStore } from "../state/unsaved";

export type MetadataWrite = (imageId: number, fields: [string, string][], options?: { keepalive?: boolean }) => Promise<unknown>;

// Fields of one image kept in the page's storage.
export interface KeptFields {
  imageId: number;
  fields: [string, string][];
}

export interface WriteQueueOptions {
  store?: UnsavedStore<KeptFields>;
  watch?: StallWatch;
  // The bytes that requests outliving the page may still carry.
  room?: () => number;
  retryMs?: (attempt: number) => number;
  // Hands over when the page goes away (the page's own queue does).
  atEnd?: boolean;
}

export type Enqueue = ((imageId: number, fields: [string, string][]) => Promise<unknown>) & {
  handOver(): void;
  // Resolves once every text enqueued so far has been answered.
  answered(): Promise<void>;
};

// Every queue of the page, for its quit and its backups.
const everyQueue = new Set<Enqueue>();

// Resolves once every field text typed on the page so far has been answered.
export async function allFieldWritesAnswered(): Promise<void> {
  await Promise.all([...everyQueue].map((q) => q.answered()));
}

interface Job {
  fields: [string, string][];
  seq: number;
  sending: boolean;
  resolve(v: unknown): void;
  reject(e: unknown): void;
}

const encoder = new TextEncoder();
const bodyBytes = (imageId: number, fields: [string, string][]) => encoder.encode(JSON.stringify({ imageId, fields })).length;

export function createWriteQueue(write: MetadataWrite, onSettled: (imageId: number) => void, options: WriteQueueOptions = {}): Enqueue {
  const store = options.store ?? unsavedStore<KeptFields>("fields");
  const watch = options.watch ?? stallWatch;
  const retryMs = options.retryMs ?? ((n: number) => Math.min(1000 * n, 5000));
  const jobs = new Map<number, Job[]>();
  // The newest text of each image's field not yet answered.
  const pending = new Map<number, Map<string, { seq: number; value: string }>>();
  let seq = 0;
  let stalled = false;
  let ended = false;
  const retries = new Map<number, ReturnType<typeof setTimeout>>();
  const attempts = new Map<number, number>();
  const idle: (() => void)[] = [];

  const count = () => [...jobs.values()].reduce((n, list) => n + list.length, 0);
  const report = (answered: boolean) => watch.report("fields", count(), answered, stalled);
  const kept = (skip?: (imageId: number, field: string) => boolean): KeptFields[] => {
    const out: (KeptFields & { seq: number })[] = [];
    for (const [imageId, fields] of pending) {
      const list = [...fields].filter(([f]) => !skip?.(imageId, f));
      if (list.length > 0) out.push({ imageId, fields: list.map(([f, p]) => [f, p.value]), seq: Math.max(...list.map(([, p]) => p.seq)) });
    }
    return out.sort((a, b) => a.seq - b.seq).map(({ imageId, fields }) => ({ imageId, fields }));
  };
  let keepSoon = false;
  const keepStored = () => {
    if (keepSoon || ended) return;
    keepSoon = true;
    queueMicrotask(() => {
      keepSoon = false;
      if (!ended) store.keep(kept());
    });
  };

  const settle = (imageId: number, job: Job) => {
    const fields = pending.get(imageId);
    if (!fields) return;
    for (const [f] of job.fields) if (fields.get(f)?.seq === job.seq) fields.delete(f);
    if (fields.size === 0) pending.delete(imageId);
  };
  // What the page left in its storage when it went away.
  let left: KeptFields[] | null = null;
  const done = (imageId: number, job: Job, ok: boolean, error?: unknown) => {
    if (left && ok) {
      // Landed after all: what it wrote need not go again.
      const wrote = new Map(job.fields);
      left = left
        .map((k) => (k.imageId === imageId ? { imageId, fields: k.fields.filter(([f, v]) => wrote.get(f) !== v) } : k))
        .filter((k) => k.fields.length > 0);
      store.leave(left);
    }
    const list = jobs.get(imageId);
    if (list?.[0] === job) list.shift();
    if (list?.length === 0) jobs.delete(imageId);
    if (jobs.size === 0) idle.splice(0).forEach((resolve) => resolve());
    settle(imageId, job);
    keepStored();
    report(ok);
    if (ok) job.resolve(null);
    else job.reject(error);
    // Fetching the records again once the last write has landed is
    // enough: the inputs the user typed into keep their own text anyway.
    if (ok && !jobs.has(imageId)) onSettled(imageId);
    next(imageId);
  };
  const next = (imageId: number) => {
    const job = jobs.get(imageId)?.[0];
    if (!job || job.sending || stalled || retries.has(imageId) || ended) return;
    job.sending = true;
    let sent: Promise<unknown>;
    try {
      sent = Promise.resolve(write(imageId, job.fields));
    } catch (e) {
      sent = Promise.reject(e);
    }
    sent.then(
      () => {
        job.sending = false;
        attempts.delete(imageId);
        done(imageId, job, true);
      },
      (e: unknown) => {
        job.sending = false;
        const kind = failureKind(e);
        if (kind === "token") {
          stalled = true;
          report(false);
        } else if (kind === "unreachable" || kind === "budget") {
          const n = (attempts.get(imageId) ?? 0) + 1;
          attempts.set(imageId, n);
          retries.set(
            imageId,
            setTimeout(() => {
              retries.delete(imageId);
              next(imageId);
            }, retryMs(n)),
          );
          report(false);
        } else done(imageId, job, false, e);
      },
    );
  };

  const enqueue = ((imageId: number, fields: [string, string][]) => {
    const mine = ++seq;
    let fieldsOf = pending.get(imageId);
    if (!fieldsOf) pending.set(imageId, (fieldsOf = new Map()));
    for (const [f, v] of fields) fieldsOf.set(f, { seq: mine, value: v });
    const run = new Promise<unknown>((resolve, reject) => {
      const list = jobs.get(imageId) ?? [];
      list.push({ fields, seq: mine, sending: false, resolve, reject });
      jobs.set(imageId, list);
    });
    // A failure is the caller's to handle; none is left unhandled here.
    run.catch(() => undefined);
    keepStored();
    report(false);
    next(imageId);
    return run;
  }) as Enqueue;

  // The page goes away: per image, one request that outlives it with the
  // newest text of every field waiting, as far as the browser's room goes.
  // A field with a newer text than the one on its way is not sent beside it
  // (the two could land in either order): it, and what does not fit, stay
  // in the page's storage for its next start.
  enqueue.handOver = () => {
    if (ended) return;
    ended = true;
    for (const t of retries.values()) clearTimeout(t);
    retries.clear();
    if (stalled || leavingForNewAddress()) return store.leave((left = kept()));
    // A newer text than the one on its way never goes beside it; the one on
    // its way goes again (the page's end withdraws its request): the same
    // text twice cannot put an older one after a newer.
    const onWay = (imageId: number, field: string) => {
      const head = jobs.get(imageId)?.[0];
      const sending = head?.sending ? head.fields.find(([f]) => f === field) : undefined;
      return !!sending && sending[1] !== pending.get(imageId)?.get(field)?.value;
    };
    const sent = new Set<string>();
    const room = options.room ?? (() => Infinity);
    // Newest first.
    for (const { imageId, fields } of kept((id, f) => onWay(id, f)).reverse()) {
      if (bodyBytes(imageId, fields) > room()) continue;
      for (const [f] of fields) sent.add(`${imageId}\n${f}`);
      write(imageId, fields, { keepalive: true }).catch(() => undefined);
    }
    store.leave((left = kept((id, f) => sent.has(`${id}\n${f}`))));
  };

  enqueue.answered = () => (jobs.size === 0 ? Promise.resolve() : new Promise<void>((resolve) => idle.push(resolve)));

  // What earlier pages left goes before anything this page writes.
  for (const k of store.claim()) if (typeof k.imageId === "number" && Array.isArray(k.fields)) enqueue(k.imageId, k.fields).catch(() => undefined);

  if (options.atEnd) atPageEnd(2, () => enqueue.handOver());
  everyQueue.add(enqueue);
  return enqueue;
}

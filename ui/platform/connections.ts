// The page's connections to the loopback server, shared by commands and
// thumbnails.
//
// A browser opens at most six connections to one server, and the event
// stream keeps one of them open. A thumbnail holds its connection for as
// long as the core takes to make it (seconds, for a large photo on a busy
// machine), so thumbnails start only while they leave connections free,
// and a command that would find none free takes one back from them: a
// command (a flag, a list, the loupe's picture) never waits for a
// thumbnail. Pictures (the loupe's whole images, megabytes each) hold a
// connection as long, and cannot be taken back without losing what they
// read: so only a few of them are in flight at once, and the rest wait in
// the page (see `pictureTurn`). The window's own transport has no such
// limit.

export const SERVER_CONNECTIONS = 6;
const EVENT_STREAM = 1;
// What a starting thumbnail leaves free: one connection for a command and
// one for the next.
export const KEPT_FOR_COMMANDS = 2;

let commands = 0;
const watchers = new Set<() => void>();

const tell = () => {
  for (const w of Array.from(watchers)) w();
};

// A command is about to be sent (those who make room for it are told before
// it goes); the function returned is called once its answer is in.
export function commandSent(): () => void {
  commands++;
  tell();
  let ended = false;
  return () => {
    if (ended) return;
    ended = true;
    commands--;
    tell();
  };
}

export const commandsInFlight = () => commands;

// Calls `f` whenever the number of commands in flight changes; returns the
// function that stops it.
export function watchCommands(f: () => void): () => void {
  watchers.add(f);
  return () => void watchers.delete(f);
}

// How many thumbnails may be in flight over HTTP, at most `most`: `start`
// bounds those sent now, `keep` those that may stay once sent (beyond it a
// command would wait for a connection).
export function thumbnailConnections(most: number): { start: number; keep: number } {
  const free = SERVER_CONNECTIONS - EVENT_STREAM - commands;
  return { start: Math.max(0, Math.min(most, free - KEPT_FOR_COMMANDS)), keep: Math.max(0, free) };
}

// Pictures in flight at once over HTTP: what the event stream and the
// connections kept for commands leave.
export const PICTURE_READS = SERVER_CONNECTIONS - EVENT_STREAM - KEPT_FOR_COMMANDS;

interface PictureWait {
  high: boolean;
  order: number;
  go(): void;
}
let picturesInFlight = 0;
let pictureOrder = 0;
const picturesWaiting: PictureWait[] = [];

// The next to go: the newest of those asked for first (the image the
// photographer looks at now), before any read ahead.
function nextPicture() {
  let at = -1;
  for (let i = 0; i < picturesWaiting.length; i++) {
    const w = picturesWaiting[i];
    const best = at < 0 ? null : picturesWaiting[at];
    if (!best || (w.high && !best.high) || (w.high === best.high && (w.high ? w.order > best.order : w.order < best.order))) at = i;
  }
  return at < 0 ? undefined : picturesWaiting.splice(at, 1)[0];
}

function startPictures() {
  while (picturesInFlight < PICTURE_READS && picturesWaiting.length > 0) {
    picturesInFlight++;
    nextPicture()!.go();
  }
}

// Waits for a picture's turn to take a connection; resolves with the
// function that gives the turn back (called once its answer is in). An
// abort of one of `signals` while it waits drops it: the promise rejects
// with the abort's reason and it never takes a turn.
export function pictureTurn(high: boolean, ...signals: (AbortSignal | undefined)[]): Promise<() => void> {
  const given = signals.filter((s): s is AbortSignal => !!s);
  return new Promise((resolve, reject) => {
    const aborted = given.find((s) => s.aborted);
    if (aborted) return reject(aborted.reason);
    const onAbort = (e: Event) => {
      const i = picturesWaiting.indexOf(wait);
      if (i < 0) return;
      picturesWaiting.splice(i, 1);
      for (const s of given) s.removeEventListener("abort", onAbort);
      reject((e.target as AbortSignal).reason);
    };
    const wait: PictureWait = {
      high,
      order: pictureOrder++,
      go: () => {
        for (const s of given) s.removeEventListener("abort", onAbort);
        let back = false;
        resolve(() => {
          if (back) return;
          back = true;
          picturesInFlight--;
          startPictures();
        });
      },
    };
    for (const s of given) s.addEventListener("abort", onAbort);
    picturesWaiting.push(wait);
    startPictures();
  });
}

export const picturesNow = () => ({ inFlight: picturesInFlight, waiting: picturesWaiting.length });

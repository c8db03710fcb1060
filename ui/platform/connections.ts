// The page's connections to the loopback server, shared by commands and
// thumbnails.
//
// A browser opens at most six connections to one server, and the event
// stream keeps one of them open. A thumbnail holds its connection for as
// long as the core takes to make it (seconds, for a large photo on a busy
// machine), so thumbnails start only while they leave connections free,
// and a command that would find none free takes one back from them: a
// command (a flag, a list, the loupe's picture) never waits for a
// thumbnail. The window's own transport has no such limit.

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

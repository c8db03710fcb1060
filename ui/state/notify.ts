// Notifications of the page; the shell mounts their host.
export interface Note {
  title: string;
  message: string;
  color: "red" | "green";
  autoClose?: false | number;
  id?: string;
  onClose?: () => void;
  // The notice of this id is on screen: its text is replaced in place.
  update?: boolean;
}

type Notifications = typeof import("@mantine/notifications").notifications;
// The toolkit's host is part of the page anyway; loaded on first use so that
// the stores do not pull it in by themselves.
const host = () => import("@mantine/notifications").then(({ notifications }) => notifications);

// A message of several lines keeps them.
const lines = { description: { whiteSpace: "pre-line" as const } };

let sink: (n: Note) => void = (n) => {
  void host().then((notifications: Notifications) => {
    const { update, ...note } = n;
    if (update && note.id) notifications.update({ ...note, id: note.id, styles: lines });
    else notifications.show({ ...note, styles: lines });
  });
};
let cleaner: () => void = () => {
  void host().then((notifications: Notifications) => notifications.clean());
};

export function notify(n: Note) {
  sink(n);
}

// What went wrong, in the words of the one who reads the notice, and the
// key under which failures of the same kind are counted together.
export interface Cause {
  key: string;
  words: string;
}

const errorText = (e: unknown) => (typeof e === "string" ? e : e instanceof Error ? e.message : JSON.stringify(e));

// A request that got no answer at all (the browser's fetch rejects with a
// TypeError) means that Korvel is not running or not reachable; a refusal
// of the page's access is one cause of its own; anything else is the
// core's own text.
export function causeOf(e: unknown): Cause {
  if (e instanceof TypeError) return { key: "unreachable", words: "Korvel is not answering" };
  const text = errorText(e);
  // The bridge's own words for the same two causes.
  if (text === "Korvel is not answering") return { key: "unreachable", words: text };
  if (text.startsWith("Korvel was started again")) return { key: "access", words: "Korvel was started again" };
  if (text === "HTTP 401" || text === "HTTP 403") return { key: "access", words: "Korvel refused the page's access" };
  const http = /^HTTP (\d+)$/.exec(text);
  if (http) return { key: text, words: `Korvel answered with error ${http[1]}` };
  return { key: "text:" + text, words: text };
}

interface Group {
  id: string;
  count: number;
}
// The failure notices on screen, by cause.
const groups = new Map<string, Group>();
let nextGroup = 0;

// Tells a failure: one notice per cause, which stays until it is dismissed;
// a failure of a cause whose notice is on screen is counted into it, and
// `text` gives the notice's text for the count so far.
export function notifyFailure(cause: Cause, text: (count: number) => string, title = "Error") {
  const had = groups.get(cause.key);
  const group = had ?? { id: `failure-${++nextGroup}`, count: 0 };
  group.count++;
  groups.set(cause.key, group);
  sink({
    id: group.id,
    update: !!had,
    title,
    message: text(group.count),
    color: "red",
    autoClose: false,
    onClose: () => {
      if (groups.get(cause.key) === group) groups.delete(cause.key);
    },
  });
}

// Takes every notification off the screen, and those still waiting, without
// calling their close handlers: a screen that opens over the window has no
// notice over its controls.
export function clearNotices() {
  groups.clear();
  cleaner();
}

// Tests collect notifications instead of showing them.
export function setNotifySink(s: (n: Note) => void, clear: () => void = () => undefined) {
  sink = s;
  cleaner = clear;
}

// A change the catalog did not take: `what` names it ("The flag of
// IMG_0001.CR2"); more of the same cause are counted.
export function notifyChangeNotSaved(what: string, e: unknown) {
  const cause = causeOf(e);
  notifyFailure(cause, (n) => (n === 1 ? `${what} was not saved: ${cause.words}` : `${cause.words}: ${n} changes were not saved`), "Change not saved");
}

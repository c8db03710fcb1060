// Notifications of the page; the shell mounts their host.
import { failureKind } from "../platform/failures";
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
let remover: (id: string) => void = (id) => {
  void host().then((notifications: Notifications) => notifications.hide(id));
};

// Takes the notice of this id off the screen.
export function withdrawNotice(id: string) {
  remover(id);
}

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

// Failures are counted together by their kind, as the page's channel to
// the core gives it (not answering, the token refused, a request the
// browser had no room for), and those of the core by its text.
export function causeOf(e: unknown): Cause {
  switch (failureKind(e)) {
    case "unreachable":
      return { key: "unreachable", words: "Korvel is not answering" };
    case "token":
      return { key: "token", words: "Korvel was started again" };
    case "budget":
      return { key: "budget", words: "The page was closing and had no room left to send it" };
    case "core":
      break;
  }
  const text = errorText(e);
  const http = /^HTTP (\d+)$/.exec(text);
  if (http) return { key: "core:" + text, words: `Korvel answered with error ${http[1]}` };
  return { key: "core:" + text, words: text };
}

interface Group {
  id: string;
  count: number;
}
// The failure notices on screen, by cause.
const groups = new Map<string, Group>();
let nextGroup = 0;

// The notices of changes lost come back after a reload (of the page, or the
// new address of a Korvel started again) until they are dismissed; they
// live in the tab's session storage.
interface KeptNotice {
  key: string;
  count: number;
  title: string;
  message: string;
}
const KEPT = "korvel-notices";
const session = (): Storage | null => {
  try {
    return typeof sessionStorage === "undefined" ? null : sessionStorage;
  } catch {
    return null;
  }
};
const keptNotices = (): KeptNotice[] => {
  try {
    return JSON.parse(session()?.getItem(KEPT) ?? "[]") as KeptNotice[];
  } catch {
    return [];
  }
};
const setKept = (list: KeptNotice[]) => {
  try {
    if (list.length === 0) session()?.removeItem(KEPT);
    else session()?.setItem(KEPT, JSON.stringify(list));
  } catch (e) {
    console.error(e);
  }
};

function showGroup(cause: Cause, group: Group, update: boolean, title: string, message: string, keep: boolean) {
  groups.set(cause.key, group);
  if (keep) setKept([...keptNotices().filter((k) => k.key !== cause.key), { key: cause.key, count: group.count, title, message }]);
  sink({
    id: group.id,
    update,
    title,
    message,
    color: "red",
    autoClose: false,
    onClose: () => {
      if (groups.get(cause.key) === group) groups.delete(cause.key);
      if (keep) setKept(keptNotices().filter((k) => k.key !== cause.key));
    },
  });
}

// Tells a failure: one notice per cause, which stays until it is dismissed;
// a failure of a cause whose notice is on screen is counted into it, and
// `text` gives the notice's text for the count so far. A notice with `keep`
// is shown again after a reload of the tab.
export function notifyFailure(cause: Cause, text: (count: number) => string, title = "Error", keep = false) {
  const had = groups.get(cause.key);
  const group = had ?? { id: `failure-${++nextGroup}`, count: 0 };
  group.count++;
  showGroup(cause, group, !!had, title, text(group.count), keep);
}

// At the page's start: the kept notices of the page before, counted on
// from where they were.
export function showKeptNotices() {
  for (const k of keptNotices()) showGroup({ key: k.key, words: "" }, { id: `failure-${++nextGroup}`, count: k.count }, false, k.title, k.message, true);
}

// Takes every notification off the screen, and those still waiting, without
// calling their close handlers: a screen that opens over the window has no
// notice over its controls.
export function clearNotices() {
  groups.clear();
  setKept([]);
  cleaner();
}

// Tests collect notifications instead of showing them.
export function setNotifySink(s: (n: Note) => void, clear: () => void = () => undefined, remove: (id: string) => void = () => undefined) {
  sink = s;
  cleaner = clear;
  remover = remove;
}

// A change the catalog did not take: `what` names it ("The flag of
// IMG_0001.CR2"); more of the same cause are counted.
export function notifyChangeNotSaved(what: string, e: unknown) {
  const cause = causeOf(e);
  notifyFailure(cause, (n) => (n === 1 ? `${what} was not saved: ${cause.words}` : `${cause.words}: ${n} changes were not saved`), "Change not saved", true);
}

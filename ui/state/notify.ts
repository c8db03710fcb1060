// Notifications of the page; the shell mounts their host.
export interface Note {
  title: string;
  message: string;
  color: "red" | "green";
  autoClose?: false | number;
  id?: string;
  onClose?: () => void;
}

type Notifications = typeof import("@mantine/notifications").notifications;
// The toolkit's host is part of the page anyway; loaded on first use so that
// the stores do not pull it in by themselves.
const host = () => import("@mantine/notifications").then(({ notifications }) => notifications);

// A message of several lines keeps them.
const lines = { description: { whiteSpace: "pre-line" as const } };

let sink: (n: Note) => void = (n) => {
  void host().then((notifications: Notifications) => notifications.show({ ...n, styles: lines }));
};
let cleaner: () => void = () => {
  void host().then((notifications: Notifications) => notifications.clean());
};

export function notify(n: Note) {
  sink(n);
}

// Takes every notification off the screen, and those still waiting, without
// calling their close handlers: a screen that opens over the window has no
// notice over its controls.
export function clearNotices() {
  cleaner();
}

// Tests collect notifications instead of showing them.
export function setNotifySink(s: (n: Note) => void, clear: () => void = () => undefined) {
  sink = s;
  cleaner = clear;
}

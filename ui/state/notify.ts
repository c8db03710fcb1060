// Notifications of the page; the shell mounts their host.
export interface Note {
  title: string;
  message: string;
  color: "red" | "green";
  autoClose?: false | number;
}

// The toolkit's host is part of the page anyway; loaded on first use so that
// the stores do not pull it in by themselves.
let sink: (n: Note) => void = (n) => {
  void import("@mantine/notifications").then(({ notifications }) => notifications.show({ ...n }));
};

export function notify(n: Note) {
  sink(n);
}

// Tests collect notifications instead of showing them.
export function setNotifySink(s: (n: Note) => void) {
  sink = s;
}

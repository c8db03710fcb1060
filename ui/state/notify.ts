// Notifications of the page; the shell mounts their host.
import { notifications } from "@mantine/notifications";

export interface Note {
  title: string;
  message: string;
  color: "red" | "green";
  autoClose?: false | number;
}

let sink: (n: Note) => void = (n) => void notifications.show({ ...n });

export function notify(n: Note) {
  sink(n);
}

// Tests collect notifications instead of showing them.
export function setNotifySink(s: (n: Note) => void) {
  sink = s;
}

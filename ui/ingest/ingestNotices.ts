// The notices of ingests that went wrong: a refused request, files that
// failed. Each stays until the photographer closes it or a new ingest
// starts; a cause told again adds no second one. While the ingest
// screen is closed it floats over the window; the screen, once opened,
// shows it in its own column above its controls instead, so that no notice
// covers them.
import { create } from "zustand";
import { clearNotices, notify } from "../state/notify";

export interface IngestNotice {
  id: string;
  title: string;
  message: string;
}

interface NoticeState {
  notices: IngestNotice[];
  screenOpen: boolean;
}

export const useIngestNotices = create<NoticeState>(() => ({ notices: [], screenOpen: false }));

let counter = 0;

export function dismissIngestNotice(id: string) {
  useIngestNotices.setState((s) => ({ notices: s.notices.filter((n) => n.id !== id) }));
}

// The core quotes a path or a cause it wraps with a backslash before every
// quote and backslash inside, so that a cause wrapped twice shows \" and
// \\: the notice shows the quotes themselves.
export const plainQuotes = (text: string) => {
  let out = text;
  for (let before = ""; before !== out;) {
    before = out;
    out = out.replace(/\\(["\\])/g, "$1");
  }
  return out;
};

// One notice per cause: a cause told again while its notice is still up
// adds none.
export function showIngestNotice(title: string, text: string) {
  const message = plainQuotes(text);
  const shown = useIngestNotices.getState().notices.find((n) => n.title === title && n.message === message);
  const notice = shown ?? { id: "ingest-notice-" + ++counter, title, message };
  if (!shown) useIngestNotices.setState((s) => ({ notices: [...s.notices, notice] }));
  if (useIngestNotices.getState().screenOpen) return;
  // The same id again leaves a floating notice that is up as it is.
  notify({ ...notice, color: "red", autoClose: false, onClose: () => dismissIngestNotice(notice.id) });
}

// A new ingest starts: the notices of the ones before go.
export function ingestStarted() {
  useIngestNotices.setState({ notices: [] });
}

// The ingest screen opens: the floating notices go (the ingest ones are
// shown in the screen from now on), and new ones come into the screen.
// Returns what to do when it closes.
export function ingestScreenOpened(): () => void {
  useIngestNotices.setState({ screenOpen: true });
  clearNotices();
  return () => useIngestNotices.setState({ screenOpen: false });
}

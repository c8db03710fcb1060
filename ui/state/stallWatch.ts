// Says when changes are not being saved: once writes have waited a few
// seconds without any being answered, a notice tells how many wait; once
// they have all landed, it says so. A Korvel that refuses the page's token
// is told by its own notice, and this one is withdrawn.
import { notify, withdrawNotice, type Note } from "./notify";

export const STALL_NOTICE_MS = 5000;
const ID = "changes-waiting";

export const waitingText = (n: number) => `Korvel is not answering: ${n === 1 ? "1 change is" : `${n} changes are`} not saved yet`;
export const SAVED_TEXT = "Korvel answers again: every change is saved";

export interface StallWatch {
  // A source of writes tells how many of its changes wait, whether one was
  // just answered, and whether they wait for a new address (refused token).
  report(source: string, waiting: number, answered: boolean, tokenRefused?: boolean): void;
}

export function createStallWatch(tell: (n: Note) => void = notify, withdraw: (id: string) => void = withdrawNotice, after = STALL_NOTICE_MS): StallWatch {
  const counts = new Map<string, number>();
  const refused = new Set<string>();
  let timer: ReturnType<typeof setTimeout> | null = null;
  let shown = false;
  const total = () => [...counts.values()].reduce((a, b) => a + b, 0);
  const stop = () => {
    if (timer) clearTimeout(timer);
    timer = null;
  };
  const show = () => tell({ id: ID, update: shown, title: "Not saved yet", message: waitingText(total()), color: "red", autoClose: false });
  const fire = () => {
    timer = null;
    if (total() === 0 || refused.size > 0) return;
    show();
    shown = true;
  };
  return {
    report(source, waiting, answered, tokenRefused = false) {
      counts.set(source, waiting);
      if (tokenRefused) refused.add(source);
      else refused.delete(source);
      const n = total();
      if (refused.size > 0) {
        stop();
        if (shown) withdraw(ID);
        shown = false;
        return;
      }
      if (n === 0) {
        stop();
        if (shown) tell({ id: ID, update: true, title: "Saved", message: SAVED_TEXT, color: "green", autoClose: 4000 });
        shown = false;
        return;
      }
      if (shown) return show();
      // Waited that long since the last answer, or since the first change.
      if (answered) stop();
      if (!timer) timer = setTimeout(fire, after);
    },
  };
}

export const stallWatch = createStallWatch();

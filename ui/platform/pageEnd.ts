// What the page does when it goes away (a reload, a closed tab, another
// address): the steps run once per end of the page, in their order, at
// `pagehide`. A tab merely hidden (another tab in front) is not an end: its
// work goes on as ever.
type Step = { order: number; run(): void };
const steps: Step[] = [];
let ended = false;
let ownReload = false;

// `order`: lower runs first, and so has the first claim on what the browser
// lets requests that outlive the page carry.
export function atPageEnd(order: number, run: () => void) {
  steps.push({ order, run });
  steps.sort((a, b) => a.order - b.order);
}

// The page reloads itself to reach a Korvel started again: what waits is
// kept in the page's storage for the page that comes, not handed over with
// the token that is no longer taken.
export function reloadForNewAddress() {
  ownReload = true;
  location.reload();
}
export const leavingForNewAddress = () => ownReload;

export function pageEnds() {
  if (ended) return;
  ended = true;
  for (const s of steps) {
    try {
      s.run();
    } catch (e) {
      console.error(e);
    }
  }
}

if (typeof window !== "undefined") {
  window.addEventListener("pagehide", pageEnds);
  // Back from the browser's page cache: the next end hands over again.
  window.addEventListener("pageshow", (e) => {
    if (e.persisted) {
      ended = false;
      ownReload = false;
    }
  });
}

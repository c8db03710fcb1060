// The image and view this tab shows, kept in the tab's own storage at every
// change. The settings file keeps them too, but its write goes to the core
// as a request that can still be on its way (behind pictures, or refused by
// a Korvel started again) when the tab is reloaded or opens the new address
// of a Korvel started again; the tab's own copy is written at once, so a
// reload comes back to the image that was shown last. A new tab has none
// and takes the file's.
import type { Resume } from "./appStore";

const PLACE_KEY = "korvel-place";

const tabStorage = (): Storage | null => {
  try {
    return typeof sessionStorage === "undefined" ? null : sessionStorage;
  } catch {
    return null;
  }
};

let kept: string | null | undefined;

export function keepPlaceInTab(place: Resume | null) {
  const text = place ? JSON.stringify({ imageId: place.imageId, view: place.view }) : null;
  if (text === kept) return;
  kept = text;
  try {
    const s = tabStorage();
    if (!s) return;
    if (text === null) s.removeItem(PLACE_KEY);
    else s.setItem(PLACE_KEY, text);
  } catch {
    // A full or refused storage: the file's copy is what comes back.
  }
}

export function placeOfTab(): Resume | null {
  try {
    const text = tabStorage()?.getItem(PLACE_KEY);
    if (!text) return null;
    const p = JSON.parse(text) as Partial<Resume>;
    if (typeof p.imageId !== "number" || (p.view !== "grid" && p.view !== "loupe")) return null;
    return { imageId: p.imageId, view: p.view };
  } catch {
    return null;
  }
}

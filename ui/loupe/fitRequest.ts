// The way back to the fitted view of the surface on screen, for the
// window-wide key "0" (the key map reaches it without the surface's module).
let fit: (() => void) | null = null;

export function setFit(f: () => void): void {
  fit = f;
}

// A surface that goes gives up its way back, unless a newer one took over.
export function clearFit(f: () => void): void {
  if (fit === f) fit = null;
}

// Returns to the fitted size around the current centre; nothing without a
// surface.
export function returnToFit(): void {
  fit?.();
}

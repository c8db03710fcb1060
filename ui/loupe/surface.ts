// The pan and zoom surface of the single-image view, on Leaflet's plain
// coordinates: one unit is one CSS pixel at zoom level 0, the fitted size.
import L from "leaflet";
import "leaflet/dist/leaflet.css";
import { clearFit, setFit } from "./fitRequest";
import { computeFitScale, imageBounds } from "./geometry";

export const ZOOM_STEP = 0.6;
export const ZOOM_SNAP = 0.3;
export const WHEEL_PX_PER_LEVEL = 360;

export interface Surface {
  map: L.Map;
  remove(): void;
}

// Builds the surface on `el` for an image element that has loaded, in a box
// of the given size. The element itself is laid over the image's bounds, so
// the picture is not read and decoded a second time.
export function buildSurface(el: HTMLElement, image: HTMLImageElement, box: { width: number; height: number }): Surface {
  const natural = { width: image.naturalWidth, height: image.naturalHeight };
  const scale = computeFitScale(natural.width, box.width, natural.height, box.height);
  const size = imageBounds(natural.width, natural.height, scale);
  // Leaflet's plain coordinates put y up: the image spans (0, 0) to
  // (height, width) as [y, x].
  const bounds = L.latLngBounds([0, 0], [size.height, size.width]);
  const map = L.map(el, {
    crs: L.CRS.Simple,
    maxBounds: bounds,
    zoomDelta: ZOOM_STEP,
    zoomSnap: ZOOM_SNAP,
    wheelPxPerZoomLevel: WHEEL_PX_PER_LEVEL,
    // Double-clicks are handled below.
    doubleClickZoom: false,
    minZoom: 0,
    zoomControl: false,
    attributionControl: false,
    keyboardPanDelta: 80,
  });
  map.fitBounds(bounds, { animate: false });

  // A double-click zooms in one step around the pointer (out with Shift);
  // on an image already zoomed in, it returns to the fitted view.
  map.on("dblclick", (e: L.LeafletMouseEvent) => {
    const shift = e.originalEvent.shiftKey;
    const zoom = map.getZoom();
    if (shift) map.setZoomAround(e.containerPoint, Math.max(0, zoom - ZOOM_STEP));
    else if (zoom > 0) map.setView(bounds.getCenter(), 0);
    else map.setZoomAround(e.containerPoint, zoom + ZOOM_STEP);
  });
  // "0" returns to the fitted size around the current centre: the key map
  // asks for it, wherever the focus is outside text fields.
  const toFit = () => map.setZoom(0);
  setFit(toFit);

  // A small image shows at its own size, centred.
  if (natural.width < box.width && natural.height < box.height) map.setView(bounds.getCenter(), 0, { animate: false });
  // Leaflet takes an image element in place of an address.
  L.imageOverlay(image as unknown as string, bounds).addTo(map);

  // The loupe takes the keys for its pan and zoom, but never from a dialog
  // that opened while its picture was on its way (a quit's, say): the
  // dialog's own keys would then reach nothing.
  if (!document.querySelector('[aria-modal="true"]')) {
    el.blur();
    el.focus({ preventScroll: true });
  }
  return {
    map,
    remove() {
      clearFit(toFit);
      map.remove();
    },
  };
}

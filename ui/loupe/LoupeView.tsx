// The single-image view: the active image fitted into the centre panel, on
// a pan and zoom surface.
import { Box, Loader, Text } from "@mantine/core";
import { useQuery } from "@tanstack/react-query";
import { useEffect, useRef, type MouseEvent } from "react";
import { useImageContextMenu } from "../grid/ImageContextMenu";
import { useAppStore } from "../state/appStore";
import { get_image, keys } from "../state/client";
import { buildSurface, type Surface } from "./surface";

const PADDING = 20;
const overlay = {
  position: "absolute",
  inset: 0,
  zIndex: 1000,
  background: "#212529",
  display: "flex",
  alignItems: "center",
  justifyContent: "center",
} as const;

// The bytes of base64 text.
function base64Bytes(text: string): Uint8Array<ArrayBuffer> | null {
  const from = (Uint8Array as unknown as { fromBase64?: (s: string) => Uint8Array<ArrayBuffer> }).fromBase64;
  if (from) {
    try {
      return from(text);
    } catch {
      // Not strict base64: read as the browser's decoder reads it.
    }
  }
  let bin: string;
  try {
    bin = atob(text);
  } catch {
    return null;
  }
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  return bytes;
}

const errorText = (e: unknown) => (typeof e === "string" ? e : e instanceof Error ? e.message : JSON.stringify(e));

export const isGif = (fileName: string | undefined) => !!fileName && fileName.endsWith(".gif");

export function LoupeView() {
  const active = useAppStore((s) => s.selectedPathFiles[s.selection.activeImageIndex]);
  const path = active?.image_path;
  const fileName = active?.original_file_name;
  const gif = isGif(fileName);
  const query = useQuery({ queryKey: keys.image(path ?? ""), queryFn: () => get_image(path!), enabled: !!path });
  const text = query.data;
  const surfaceEl = useRef<HTMLDivElement | null>(null);
  const surface = useRef<Surface | null>(null);
  const builds = useRef(0);
  const openMenu = useImageContextMenu();

  // Every size report builds the surface anew, for the image of the moment;
  // a build overtaken by a later one is dropped when its image has loaded.
  useEffect(() => {
    const el = surfaceEl.current;
    if (!el || text === undefined || gif) return;
    // One image element per image text: every build of this text lays it
    // over the surface, read once. It is read from the bytes themselves (a
    // blob) rather than from a data address: the browser copies and parses
    // an address of many megabytes on its main thread. The browser decodes
    // the picture when it first draws it, at the size it draws it.
    const bytes = base64Bytes(text);
    const url = bytes ? URL.createObjectURL(new Blob([bytes], { type: "image/jpeg" })) : "data:image/jpeg;base64," + text;
    const img = new Image();
    img.decoding = "async";
    img.setAttribute("elementtiming", "loupe-image");
    const loaded = new Promise<boolean>((resolve) => {
      img.onload = () => resolve(img.naturalWidth > 0);
      img.onerror = () => resolve(false);
    });
    img.src = url;
    const build = (box: { width: number; height: number }) => {
      const gen = ++builds.current;
      void loaded.then((ok) => {
        // The browser cannot read it: the surface there stays.
        if (!ok || gen !== builds.current || !surfaceEl.current) return;
        surface.current?.remove();
        surface.current = buildSurface(el, img, box);
        el.dataset.natural = img.naturalWidth + "x" + img.naturalHeight;
        el.dataset.shown = path;
      });
    };
    const ro = new ResizeObserver((entries) => {
      const r = entries[entries.length - 1].contentRect;
      if (r.width > 0 && r.height > 0) build({ width: r.width, height: r.height });
    });
    ro.observe(el);
    return () => {
      ro.disconnect();
      // A build of this image still waiting for its picture is dropped. The
      // ref is a counter, not an element, so its current value is the one
      // to step.
      // eslint-disable-next-line react-hooks/exhaustive-deps
      builds.current++;
      // The element keeps what it has read.
      if (bytes) void loaded.then(() => URL.revokeObjectURL(url));
    };
  }, [text, fileName, gif, path]);

  // The surface goes with the view.
  useEffect(
    () => () => {
      builds.current++;
      surface.current?.remove();
      surface.current = null;
    },
    [],
  );
  // A GIF plays in its overlay; the still surface of an earlier image goes.
  useEffect(() => {
    if (gif) {
      builds.current++;
      surface.current?.remove();
      surface.current = null;
      if (surfaceEl.current) delete surfaceEl.current.dataset.shown;
    }
  }, [gif]);

  const onContextMenu = (e: MouseEvent) => {
    if (!active) return;
    openMenu(active, e);
  };

  return (
    <Box
      tabIndex={0}
      p={PADDING}
      bg="#3b3b3b"
      style={{ flex: 1, minHeight: 0, position: "relative", outline: "none" }}
      onContextMenu={onContextMenu}
      data-testid="loupe-view"
    >
      <div ref={surfaceEl} style={{ width: "100%", height: "100%", background: "transparent" }} data-testid="loupe-surface" />
      {gif && (
        <div style={{ ...overlay, background: "#3b3b3b" }}>
          <img src={"data:image/gif;base64," + (text ?? "")} alt={fileName} data-testid="loupe-gif" />
        </div>
      )}
      {path && query.isError && (
        <div style={overlay}>
          <Text>{"Error loading image: " + errorText(query.error)}</Text>
        </div>
      )}
      {path && query.isPending && (
        <div style={overlay} data-testid="loupe-loading">
          <Loader />
        </div>
      )}
    </Box>
  );
}

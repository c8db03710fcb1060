// The single-image view: the active image fitted into the centre panel, on
// a pan and zoom surface.
import { Box, Loader, Text } from "@mantine/core";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useRef, useState, type MouseEvent } from "react";
import { useImageContextMenu } from "../grid/ImageContextMenu";
import { useAppStore } from "../state/appStore";
import { keys } from "../state/client";
import { fullImageQuery, fullImageStaleTime, isGif, markShown, pictureOf } from "./fullImage";
import classes from "./loupe.module.css";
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

const errorText = (e: unknown) => (typeof e === "string" ? e : e instanceof Error ? e.message : JSON.stringify(e));

export function LoupeView() {
  const active = useAppStore((s) => s.selectedPathFiles[s.selection.activeImageIndex]);
  const path = active?.image_path;
  const fileName = active?.original_file_name;
  const gif = isGif(fileName);
  const query = useQuery({
    ...fullImageQuery(path ?? "", fileName),
    enabled: !!path,
    staleTime: (q) => fullImageStaleTime(path ?? "", q),
  });
  const text = query.data;
  const surfaceEl = useRef<HTMLDivElement | null>(null);
  const surface = useRef<Surface | null>(null);
  const builds = useRef(0);
  const openMenu = useImageContextMenu();
  // The image whose picture the surface has drawn, and one whose picture
  // the browser could not read.
  const [drawn, setDrawn] = useState<string | null>(null);
  const [unreadable, setUnreadable] = useState<string | null>(null);
  const client = useQueryClient();

  // Every size report builds the surface anew, for the image of the moment;
  // a build overtaken by a later one is dropped when its image has loaded.
  useEffect(() => {
    const el = surfaceEl.current;
    if (!el || text === undefined || gif) return;
    // One picture per image text, loaded and decoded before it is laid
    // over the surface.
    const picture = pictureOf(path ?? "", text);
    const build = (box: { width: number; height: number }) => {
      const gen = ++builds.current;
      void picture.ready.then((ok) => {
        if (gen !== builds.current || !surfaceEl.current) return;
        // The browser cannot read it: the view says so over the surface
        // there.
        if (!ok) return setUnreadable(path ?? null);
        surface.current?.remove();
        surface.current = buildSurface(el, picture.img, box);
        el.dataset.natural = picture.img.naturalWidth + "x" + picture.img.naturalHeight;
        el.dataset.shown = path;
        // Drawn with the next frame.
        requestAnimationFrame(() => gen === builds.current && setDrawn(path ?? null));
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
    };
  }, [text, fileName, gif, path]);

  // Shown: the next visit asks for the text again.
  useEffect(() => {
    if (path) markShown(path);
  }, [path]);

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

  // Until the picture of the image named is drawn, the view says it is
  // busy and covers the picture before with a loading mark (on the image's
  // thumbnail, where the page has it): a key pressed then acts on the image
  // named, not on the one still seen.
  const failed = query.isError || (!!path && unreadable === path);
  const busy = !!path && !failed && (gif ? text === undefined : drawn !== path);
  const thumbnail = busy ? client.getQueryData<string>(keys.thumbnail(path)) : undefined;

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
      aria-busy={busy}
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
      {path && !query.isError && unreadable === path && (
        <div style={overlay}>
          <Text>{"Error loading image: the browser cannot read this picture"}</Text>
        </div>
      )}
      {busy && (
        <div style={overlay} className={classes.waiting} data-testid="loupe-loading" aria-label={"Loading " + (fileName ?? "")}>
          {thumbnail && (
            <img
              src={"data:image/jpeg;base64," + thumbnail}
              alt=""
              data-testid="loupe-placeholder"
              style={{
                position: "absolute",
                inset: PADDING,
                width: `calc(100% - ${2 * PADDING}px)`,
                height: `calc(100% - ${2 * PADDING}px)`,
                objectFit: "contain",
                opacity: 0.6,
              }}
            />
          )}
          <Loader style={{ position: "relative" }} />
        </div>
      )}
    </Box>
  );
}

// The top bar's row for a running ingest: its percentage, a cancel button,
// and the refresh of the folder trees and of the open folders' list while
// files land.
import { CloseButton, Group, Progress, Text } from "@mantine/core";
import { useQueryClient } from "@tanstack/react-query";
import { useEffect, useRef, useState } from "react";
import { emit, listen } from "../platform/bridge";
import { get_last_ingest } from "../state/client";
import {
  HIDE_AFTER_MS,
  INGEST_EVENT_DELAY_MS,
  endTold,
  markEndTold,
  failedFiles,
  failureNotice,
  isFirstEvent,
  isLastEvent,
  landedPaths,
  outcomeText,
  skippedCount,
  inPlaceCount,
  touchesSelection,
  type FailedFile,
  type IngestOutcome,
  type IngestProgressPayload,
} from "./ingestProgress";
import { showIngestNotice } from "./ingestNotices";
import { eventThrottle } from "../lib/eventThrottle";
import "@mantine/core/styles/Progress.css";

type Timer = ReturnType<typeof setTimeout> | null;
const withdraw = (timer: { current: Timer }) => {
  if (timer.current !== null) clearTimeout(timer.current);
  timer.current = null;
};

export interface IngestProgressRowProps {
  selectedDirPaths: string[];
  rescanFolder(): void;
}

export function IngestProgressRow({ selectedDirPaths, rescanFolder }: IngestProgressRowProps) {
  const [progress, setProgress] = useState<number | null>(null);
  const [canceling, setCanceling] = useState(false);
  const queryClient = useQueryClient();
  // The files of every batch not yet looked at, also of those the throttle
  // passes over and of those waiting when the listener is made again, so
  // that no landed file is missed when deciding about a rescan.
  const landed = useRef<string[]>([]);
  // The running ingest's failed files and results so far, from every
  // event whether the throttle shows it or not; told when it ends.
  const failed = useRef<FailedFile[]>([]);
  const results = useRef(0);
  const skipped = useRef(0);
  const inPlace = useRef(0);
  // How the last ingest ended when files failed or were left out as
  // already in the catalog: shown in place of "Ingest complete!".
  const [outcome, setOutcome] = useState<IngestOutcome | null>(null);
  // The timer that hides a finished ingest's row. The row of the next
  // ingest is that ingest's own: its first event withdraws the timer.
  const hideTimer = useRef<Timer>(null);
  // Counts the ingests seen: the timer of one that ends is started afresh
  // even when its events come so close together that the row's percent
  // reads 100 before and after.
  const [ingests, setIngests] = useState(0);
  // Whether this page saw the running ingest's first event.
  const sawStart = useRef(false);

  // An ingest that ran while the page was away (reloaded, or opened again)
  // is told when the page comes: its end once, or where it stands.
  useEffect(() => {
    let alive = true;
    get_last_ingest()
      .then((last) => {
        if (!alive || !last || sawStart.current) return;
        const failures: FailedFile[] = last.failures.map((f) => ({ path: String(f.image_path ?? ""), msg: String(f.msg ?? "") }));
        if (!last.ended) {
          // The events that follow add to what it has done so far.
          failed.current = failures;
          skipped.current = last.skipped;
          inPlace.current = last.in_place ?? 0;
          results.current = last.results;
          setProgress(Number(last.percent));
          return;
        }
        if (endTold(last.id)) return;
        markEndTold(last.id);
        if (last.error !== null) showIngestNotice("Failed to ingest", last.error);
        if (last.failed > 0) {
          const notice = failureNotice(failures, last.failed);
          showIngestNotice(notice.title, notice.message);
        }
        const ended = { failed: last.failed, skipped: last.skipped, total: last.results, inPlace: last.in_place ?? 0 };
        if (last.error === null) {
          setOutcome(outcomeText(ended) !== null ? ended : null);
          setProgress(100);
          setIngests((n) => n + 1);
        }
      })
      .catch((e) => console.error("The last ingest's outcome is not known", e));
    return () => {
      alive = false;
    };
  }, []);

  useEffect(() => {
    const throttle = eventThrottle<IngestProgressPayload>(INGEST_EVENT_DELAY_MS, (payload) => {
      setProgress(Number(payload[1]));
      void queryClient.invalidateQueries({ queryKey: ["get_folders_in_path"] });
      const paths = landed.current;
      landed.current = [];
      if (touchesSelection(paths, selectedDirPaths)) rescanFolder();
    });
    let stop: (() => void) | null = null;
    let alive = true;
    void listen<IngestProgressPayload>("ingest-progress", ({ payload }) => {
      if (!Array.isArray(payload)) return;
      const first = isFirstEvent(payload);
      if (first) {
        // A new ingest: the row shows it at once, whatever the last one
        // left (its outcome, its hide timer, its cancelling).
        withdraw(hideTimer);
        sawStart.current = true;
        failed.current = [];
        skipped.current = 0;
        inPlace.current = 0;
        results.current = 0;
        setOutcome(null);
        setCanceling(false);
        setProgress(Number(payload[1]));
        setIngests((n) => n + 1);
      }
      if (Array.isArray(payload[0])) {
        landed.current = landed.current.concat(landedPaths(payload[0]));
        failed.current = failed.current.concat(failedFiles(payload[0]));
        skipped.current += skippedCount(payload[0]);
        inPlace.current += inPlaceCount(payload[0]);
        results.current += payload[0].length;
      }
      const last = isLastEvent(payload);
      if (last) {
        const ended = { failed: failed.current.length, skipped: skipped.current, total: results.current, inPlace: inPlace.current };
        if (outcomeText(ended) !== null) setOutcome(ended);
        if (failed.current.length > 0) {
          const notice = failureNotice(failed.current);
          showIngestNotice(notice.title, notice.message);
        }
        failed.current = [];
        skipped.current = 0;
        inPlace.current = 0;
        results.current = 0;
        sawStart.current = false;
        // Told here: a reload does not tell it again.
        void get_last_ingest()
          .then((l) => l && markEndTold(l.id))
          .catch(() => undefined);
      }
      throttle.push(payload, last || first);
    }).then((unlisten) => {
      if (alive) stop = unlisten;
      else unlisten();
    });
    return () => {
      alive = false;
      throttle.stop();
      stop?.();
    };
  }, [selectedDirPaths, rescanFolder, queryClient]);

  // A finished ingest goes away after a while, at once when it was being
  // cancelled; a later change of the row starts its timer afresh.
  useEffect(() => {
    if (progress === null || progress < 100) return;
    hideTimer.current = setTimeout(
      () => {
        hideTimer.current = null;
        setProgress(null);
        setCanceling(false);
        setOutcome(null);
      },
      canceling ? 0 : HIDE_AFTER_MS,
    );
    return () => withdraw(hideTimer);
  }, [progress, canceling, ingests]);

  if (progress === null || progress === 0) return null;
  const cancel = () => {
    void emit("cancel-ingest", null);
    setCanceling(true);
  };
  return (
    <Group h={50} p="sm" wrap="nowrap" align="center" gap="md" data-testid="ingest-progress" style={{ width: "100%" }}>
      {canceling ? (
        <Text size="sm">Canceling ingest...</Text>
      ) : (
        <>
          <Text size="sm" style={{ whiteSpace: "nowrap" }}>
            Ingest progress
          </Text>
          <Progress
            value={progress}
            animated={progress < 100}
            striped={progress < 100}
            style={{ minWidth: 100, flex: 1 }}
            aria-label="Ingest progress"
            data-value={progress}
          />
          {progress === 100 && outcome === null && (
            <Text size="sm" style={{ whiteSpace: "nowrap" }}>
              Ingest complete!
            </Text>
          )}
          {progress >= 100 && outcome !== null && (
            <Text
              size="sm"
              c={outcome.failed > 0 ? "red" : undefined}
              style={{ whiteSpace: "nowrap" }}
              data-testid={outcome.failed > 0 ? "ingest-failed" : "ingest-skipped"}
            >
              {outcomeText(outcome)}
            </Text>
          )}
          <CloseButton size="xs" title="Cancel ingest" aria-label="Cancel ingest" onClick={cancel} />
        </>
      )}
    </Group>
  );
}

// The top bar's row for a running ingest: its percentage, a cancel button,
// and the refresh of the folder trees and of the open folders' list while
// files land.
import { CloseButton, Group, Progress, Text } from "@mantine/core";
import { useQueryClient } from "@tanstack/react-query";
import { useEffect, useRef, useState } from "react";
import { emit, listen } from "../platform/bridge";
import {
  HIDE_AFTER_MS,
  INGEST_EVENT_DELAY_MS,
  failedFiles,
  failureNotice,
  isFirstEvent,
  isLastEvent,
  landedPaths,
  touchesSelection,
  type FailedFile,
  type IngestProgressPayload,
} from "./ingestProgress";
import { showIngestNotice } from "./ingestNotices";
import { eventThrottle } from "../lib/eventThrottle";
import "@mantine/core/styles/Progress.css";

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
  // How the last ingest ended when files failed: shown in place of
  // "Ingest complete!".
  const [outcome, setOutcome] = useState<{ failed: number; total: number } | null>(null);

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
      if (isFirstEvent(payload)) setOutcome(null);
      if (Array.isArray(payload[0])) {
        landed.current = landed.current.concat(landedPaths(payload[0]));
        failed.current = failed.current.concat(failedFiles(payload[0]));
        results.current += payload[0].length;
      }
      const last = isLastEvent(payload);
      if (last) {
        if (failed.current.length > 0) {
          setOutcome({ failed: failed.current.length, total: results.current });
          const notice = failureNotice(failed.current);
          showIngestNotice(notice.title, notice.message);
        }
        failed.current = [];
        results.current = 0;
      }
      throttle.push(payload, last);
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
  // cancelled. A timer once started runs out.
  useEffect(() => {
    if (progress === null || progress < 100) return;
    setTimeout(
      () => {
        setProgress(null);
        setCanceling(false);
        setOutcome(null);
      },
      canceling ? 0 : HIDE_AFTER_MS,
    );
  }, [progress, canceling]);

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
            <Text size="sm" c="red" style={{ whiteSpace: "nowrap" }} data-testid="ingest-failed">
              {`${outcome.failed} of ${outcome.total} ${outcome.total === 1 ? "file" : "files"} failed`}
            </Text>
          )}
          <CloseButton size="xs" title="Cancel ingest" aria-label="Cancel ingest" onClick={cancel} />
        </>
      )}
    </Group>
  );
}

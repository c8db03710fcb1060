// The update check made once per start, and the download that follows it.
import { notifications } from "@mantine/notifications";
import { useCallback, useEffect, useState } from "react";
import { ask, cancelDownload, checkForUpdate, downloadAndInstall, followRunningDownload, type DownloadEvent } from "../platform/plugins";

let checkStarted = false;
// The update being downloaded, for its cancel control.
let downloading: { rid: number } | null = null;

// The percentage of a download: received × 100 / total, halves upwards.
// Chunk reports stop at 99: only the end report, sent once the file is
// verified and installed, says 100.
export function chunkPercentage(received: number, total: number): number | null {
  if (!(total > 0)) return null;
  return Math.min(99, Math.round((received * 100) / total));
}

// The reports of one download as the row's percentage, and the
// notification at its end.
function downloadProgress(setPercent: (p: number | null) => void, total = 0, received = 0) {
  return (e: DownloadEvent) => {
    if (e.event === "Started") {
      total = e.data.contentLength || 0;
      received = 0;
      // The row shows from the start, empty while nothing has arrived.
      setPercent(0);
    } else if (e.event === "Progress") {
      // Each report also says how much has come in all.
      received = typeof e.data.received === "number" ? e.data.received : received + e.data.chunkLength;
      const p = chunkPercentage(received, total);
      if (p !== null) setPercent(p);
    } else if (e.event === "Finished") {
      setPercent(100);
      notifications.show({
        title: "Update downloaded",
        message: "The update will be applied when you restart the app",
        autoClose: false,
      });
    }
  };
}

export async function checkAndDownload(appName: string, setPercent: (p: number | null) => void, setFailed: (message: string) => void = () => undefined) {
  // A download already under way (the page came again while it runs): its
  // row, and no second question.
  try {
    let onEvent: (e: DownloadEvent) => void = () => undefined;
    const followed = await followRunningDownload(
      (running) => {
        downloading = running;
        onEvent = downloadProgress(setPercent, running.contentLength, running.received);
        setPercent(chunkPercentage(running.received, running.contentLength) ?? 0);
      },
      (e) => onEvent(e),
    );
    if (followed) return;
  } catch (e) {
    console.error("Error downloading", e);
    setFailed(String(e));
    return;
  } finally {
    downloading = null;
  }
  let update;
  try {
    update = await checkForUpdate();
    if (!update) {
      console.log("No new updates");
      return;
    }
    // Asked once per run of the program, not once per load of the page: a
    // page loaded again does not ask again what was declined, or offer again
    // a download that failed.
    if (update.offeredBefore) {
      console.log("Update " + update.version + " was offered already in this run");
      return;
    }
    const yes = await ask("An update is available to download. New version - " + update.version + ".", {
      title: "Update " + appName + "?",
      kind: "info",
      okLabel: "Download update",
      cancelLabel: "Cancel",
    });
    if (!yes) {
      console.log("User does not want to update");
      return;
    }
  } catch (e) {
    console.error("Error checking for update", e);
    return;
  }
  downloading = update;
  try {
    await downloadAndInstall(update, downloadProgress(setPercent));
  } catch (e) {
    // The row says so and can be closed.
    console.error("Error downloading", e);
    setFailed(String(e));
  } finally {
    downloading = null;
  }
}

// The download percentage for the top bar's row, and the reason when the
// download failed; the check runs once per start, when the shell is first
// shown. `close` takes a failed download's row away; `cancel` ends the
// download.
export function useUpdateDownload(appName: string) {
  const [percent, setPercent] = useState<number | null>(null);
  const [failed, setFailed] = useState<string | null>(null);
  useEffect(() => {
    if (checkStarted) return;
    checkStarted = true;
    void checkAndDownload(appName, setPercent, (message) => {
      setFailed(message);
      setPercent((p) => p ?? 0);
    });
    // Later name changes do not check again.
  }, [appName]);
  useEffect(() => {
    if (percent !== 100) return;
    const t = setTimeout(() => setPercent(null), 5000);
    return () => clearTimeout(t);
  }, [percent]);
  const close = useCallback(() => {
    setPercent(null);
    setFailed(null);
  }, []);
  // The download then ends as failed, and its row says so.
  const cancel = useCallback(() => {
    if (downloading) cancelDownload(downloading).catch((e: unknown) => console.error("Error cancelling the download", e));
  }, []);
  return { percent, failed, close, cancel };
}

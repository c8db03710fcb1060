// One progress row of the top bar: a background job, or the update download.
import { CloseButton, Flex, Progress, Text, UnstyledButton } from "@mantine/core";
import { useState } from "react";

export interface JobEntry {
  job_name: string;
  total: number;
  current: number;
  affected_images?: number[];
  errors?: { message: string }[];
  canceling: boolean;
}

// A job that ended without doing its work: its status carries the causes.
export const jobFailed = (job: Pick<JobEntry, "errors">) => (job.errors?.length ?? 0) > 0;

export const jobFailedText = (job: JobEntry) => job.job_name + " failed: " + (job.errors ?? []).map((e) => e.message).join("; ");

// The core's words for an indexing run that could not get the search model
// (a download that failed, no network): told in words a photographer
// reads, its cause on demand.
const MODEL_MISSING = "The search model could not be fetched: ";
export const SEARCH_UNAVAILABLE_TEXT = "Free-text search is not available: the search model could not be downloaded";
export const modelMissing = (job: Pick<JobEntry, "errors">) => (job.errors ?? []).some((e) => String(e.message).startsWith(MODEL_MISSING));

// What a failed job's row says, and what it tells on demand.
export function jobNotice(job: JobEntry): { text: string; details?: string } {
  if (!modelMissing(job)) return { text: jobFailedText(job) };
  return { text: SEARCH_UNAVAILABLE_TEXT, details: (job.errors ?? []).map((e) => e.message).join("; ") };
}

// current × 100 / total, halves upwards; NaN or Infinity when total is 0.
export const jobPercentage = (job: Pick<JobEntry, "total" | "current">) => Math.round((job.current * 100) / job.total);

// Without `cancelJob` a running row has no cancel control; with
// `cancelFromStart` it has one also before its first percent. With
// `failedText` the row shows it in place of the progress, and a control
// titled `closeTitle` that calls `onClose`; with `details` as well, a
// "Details" control shows them in place of the text, and the text is not
// an error's red.
export function JobProgressRow({
  job,
  jobCompleteText = "Job complete!",
  cancelJob,
  cancelFromStart = false,
  failedText,
  details,
  onClose,
  closeTitle = "Close " + job.job_name,
}: {
  job: JobEntry;
  jobCompleteText?: string;
  cancelJob?: (job: JobEntry) => void;
  cancelFromStart?: boolean;
  failedText?: string;
  details?: string;
  onClose?: () => void;
  closeTitle?: string;
}) {
  const [showDetails, setShowDetails] = useState(false);
  const percent = jobPercentage(job);
  const running = percent > 0 && percent < 100 && failedText === undefined;
  return (
    <Flex
      w="100%"
      align="center"
      gap="md"
      data-job-row={job.job_name}
      data-percent={Number.isFinite(percent) ? percent : ""}
      data-failed={failedText === undefined ? undefined : "true"}
    >
      {failedText !== undefined ? (
        <>
          {/* Two lines at most, so the top bar keeps its height; the whole text
              on hover. */}
          <Text
            size="sm"
            c={details === undefined ? "red.4" : "dimmed"}
            lineClamp={2}
            title={showDetails ? details : failedText}
            style={{ flex: 1, minWidth: 0 }}
            data-testid="job-failed-text"
          >
            {showDetails ? details : failedText}
          </Text>
          {details !== undefined && (
            <UnstyledButton fz="xs" c="blue.4" style={{ whiteSpace: "nowrap" }} onClick={() => setShowDetails((v) => !v)}>
              {showDetails ? "Hide details" : "Details"}
            </UnstyledButton>
          )}
          {onClose && <CloseButton size="xs" title={closeTitle} aria-label={closeTitle} onClick={onClose} />}
        </>
      ) : job.canceling ? (
        <Text size="sm">{"Canceling " + job.job_name + "..."}</Text>
      ) : (
        <>
          <Text size="sm" style={{ whiteSpace: "nowrap" }}>
            {job.job_name + " progress"}
          </Text>
          <Progress style={{ flex: 1, minWidth: 100 }} value={percent > 0 ? percent : 0} animated={running} striped={running} />
          {percent === 100 && <Text size="sm">{jobCompleteText}</Text>}
          {(running || (cancelFromStart && percent < 100)) && cancelJob && (
            <CloseButton size="xs" title={"Cancel " + job.job_name} aria-label={"Cancel " + job.job_name} onClick={() => cancelJob(job)} />
          )}
        </>
      )}
    </Flex>
  );
}

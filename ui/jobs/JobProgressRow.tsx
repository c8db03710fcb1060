// One progress row of the top bar: a background job, or the update download.
import { CloseButton, Flex, Progress, Text } from "@mantine/core";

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

// current × 100 / total, halves upwards; NaN or Infinity when total is 0.
export const jobPercentage = (job: Pick<JobEntry, "total" | "current">) => Math.round((job.current * 100) / job.total);

// Without `cancelJob` a running row has no cancel control; with
// `cancelFromStart` it has one also before its first percent. With
// `failedText` the row shows it in place of the progress, and a control
// titled `closeTitle` that calls `onClose`.
export function JobProgressRow({
  job,
  jobCompleteText = "Job complete!",
  cancelJob,
  cancelFromStart = false,
  failedText,
  onClose,
  closeTitle = "Close " + job.job_name,
}: {
  job: JobEntry;
  jobCompleteText?: string;
  cancelJob?: (job: JobEntry) => void;
  cancelFromStart?: boolean;
  failedText?: string;
  onClose?: () => void;
  closeTitle?: string;
}) {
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
          <Text size="sm" c="red.4" lineClamp={2} title={failedText} style={{ flex: 1, minWidth: 0 }}>
            {failedText}
          </Text>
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

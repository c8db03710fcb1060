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

// current × 100 / total, halves upwards; NaN or Infinity when total is 0.
export const jobPercentage = (job: Pick<JobEntry, "total" | "current">) => Math.round((job.current * 100) / job.total);

// Without `cancelJob` a running row has no cancel control. With
// `failedText` the row shows it in place of the progress, and a control
// that calls `onClose`.
export function JobProgressRow({
  job,
  jobCompleteText = "Job complete!",
  cancelJob,
  failedText,
  onClose,
}: {
  job: JobEntry;
  jobCompleteText?: string;
  cancelJob?: (job: JobEntry) => void;
  failedText?: string;
  onClose?: () => void;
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
          <Text size="sm" c="red">
            {failedText}
          </Text>
          {onClose && <CloseButton size="xs" title={"Close " + job.job_name} aria-label={"Close " + job.job_name} onClick={onClose} />}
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
          {running && cancelJob && (
            <CloseButton size="xs" title={"Cancel " + job.job_name} aria-label={"Cancel " + job.job_name} onClick={() => cancelJob(job)} />
          )}
        </>
      )}
    </Flex>
  );
}

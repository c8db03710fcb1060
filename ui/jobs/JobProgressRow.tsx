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

const failedText = (job: JobEntry) => job.job_name + " failed: " + (job.errors ?? []).map((e) => e.message).join("; ");

// current × 100 / total, halves upwards; NaN or Infinity when total is 0.
export const jobPercentage = (job: Pick<JobEntry, "total" | "current">) => Math.round((job.current * 100) / job.total);

export function JobProgressRow({
  job,
  jobCompleteText = "Job complete!",
  cancelJob,
  dismissJob,
}: {
  job: JobEntry;
  jobCompleteText?: string;
  cancelJob: (job: JobEntry) => void;
  dismissJob?: (job: JobEntry) => void;
}) {
  const percent = jobPercentage(job);
  const failed = jobFailed(job);
  const running = !failed && percent > 0 && percent < 100;
  return (
    <Flex w="100%" align="center" gap="md" data-job-row={job.job_name} data-percent={Number.isFinite(percent) ? percent : ""} data-failed={failed || undefined}>
      {failed ? (
        <>
          {/* Two lines at most, so the top bar keeps its height; the whole text
              on hover. */}
          <Text size="sm" c="red.4" lineClamp={2} title={failedText(job)} style={{ width: 420, maxWidth: "40vw" }}>
            {failedText(job)}
          </Text>
          {dismissJob && <CloseButton size="xs" title={"Dismiss " + job.job_name} aria-label={"Dismiss " + job.job_name} onClick={() => dismissJob(job)} />}
        </>
      ) : job.canceling ? (
        <Text size="sm">{"Canceling " + job.job_name + "..."}</Text>
      ) : (
        <>
          <Text size="sm">{job.job_name + " progress"}</Text>
          <Progress style={{ flex: 1, minWidth: 100 }} value={percent > 0 ? percent : 0} animated={running} striped={running} />
          {percent === 100 && <Text size="sm">{jobCompleteText}</Text>}
          {running && <CloseButton size="xs" title={"Cancel " + job.job_name} aria-label={"Cancel " + job.job_name} onClick={() => cancelJob(job)} />}
        </>
      )}
    </Flex>
  );
}

// The page-wide list of background job statuses from "job-progress".
import { useCallback, useEffect, useState } from "react";
import { emit, listen } from "../platform/bridge";
import { jobFailed, jobPercentage, modelMissing, type JobEntry } from "./JobProgressRow";
import { eventThrottle } from "../lib/eventThrottle";

export type JobStatus = Omit<JobEntry, "canceling">;

// One entry per job name, new names at the end.
export function applyJobStatus(list: JobEntry[], status: JobStatus): JobEntry[] {
  const entry = { ...status, canceling: false };
  const at = list.findIndex((j) => j.job_name === status.job_name);
  if (at < 0) return [...list, entry];
  return list.map((j, i) => (i === at ? entry : j));
}

// The search model's absence is told once, not after every ingest that
// starts an indexing run: `told` holds the jobs that have told it, until a
// run of theirs gets on (so the model could be had). False when the status
// is to be left out.
export function passModelNotice(told: Set<string>, status: JobStatus): boolean {
  if (modelMissing(status)) {
    if (told.has(status.job_name)) return false;
    told.add(status.job_name);
  } else if (!jobFailed(status) && status.current > 0) {
    told.delete(status.job_name);
  }
  return true;
}

export function useJobProgressList() {
  const [jobs, setJobs] = useState<JobEntry[]>([]);

  useEffect(() => {
    let stop: (() => void) | undefined;
    let alive = true;
    const told = new Set<string>();
    const throttle = eventThrottle<JobStatus>(1000, (status) => {
      console.log("Got job-progress event", status);
      if (passModelNotice(told, status)) setJobs((list) => applyJobStatus(list, status));
    });
    void listen<JobStatus>("job-progress", ({ payload }) => throttle.push(payload)).then((u) => {
      if (alive) stop = u;
      else u();
    });
    return () => {
      alive = false;
      stop?.();
      throttle.stop();
    };
  }, []);

  // Finished jobs go 3 s after their status (at once when canceling). A
  // timer once started is never withdrawn. A failed job stays until it is
  // dismissed or its next status comes, so that its cause can be read.
  useEffect(() => {
    for (const job of jobs) {
      if (jobFailed(job) || !(jobPercentage(job) >= 100)) continue;
      const name = job.job_name;
      setTimeout(() => setJobs((list) => list.filter((j) => j.job_name !== name)), job.canceling ? 0 : 3000);
    }
  }, [jobs]);

  const cancelJob = useCallback((job: JobEntry) => {
    void emit("cancel-job", job.job_name);
    setJobs((list) => list.map((j) => (j.job_name === job.job_name ? { ...j, canceling: true } : j)));
  }, []);

  const dismissJob = useCallback((job: JobEntry) => {
    setJobs((list) => list.filter((j) => j.job_name !== job.job_name));
  }, []);

  return { jobs, cancelJob, dismissJob };
}

import { describe, expect, test } from "vitest";
import { applyJobStatus, passModelNotice } from "../jobs/JobProgressList";
import { jobNotice, jobPercentage, SEARCH_UNAVAILABLE_TEXT } from "../jobs/JobProgressRow";
import { chunkPercentage } from "../appFlows/updateCheck";

describe("job entries and percentages", () => {
  const status = (job_name: string, current: number) => ({ job_name, total: 10, current, affected_images: [], errors: [] });

  test("one entry per name, replaced in place with its mark cleared, new names at the end", () => {
    let list = applyJobStatus([], status("Indexing", 1));
    list = applyJobStatus(list, status("Other", 1));
    list = list.map((j) => ({ ...j, canceling: true }));
    list = applyJobStatus(list, status("Indexing", 2));
    expect(list.map((j) => [j.job_name, j.current, j.canceling])).toEqual([
      ["Indexing", 2, false],
      ["Other", 1, true],
    ]);
  });

  test.each([
    [1, 3, 33],
    [2, 3, 67],
    [1, 8, 13], // 12.5 rounds up
    [3, 3, 100],
  ])("%i of %i is %i %%", (current, total, percent) => {
    expect(jobPercentage({ current, total })).toBe(percent);
  });

  test("a job without a total has no percentage", () => {
    expect(jobPercentage({ current: 0, total: 0 })).toBeNaN();
    expect(jobPercentage({ current: 1, total: 0 })).toBe(Infinity);
  });

  test("download chunks of 333, 333 and 334 bytes of 1000 show 33, 67 and 99: only the end report says 100", () => {
    expect([333, 666, 1000].map((r) => chunkPercentage(r, 1000))).toEqual([33, 67, 99]);
    expect(chunkPercentage(500, 0)).toBeNull();
  });
});

describe("the search model's absence", () => {
  const cause = "The search model could not be fetched: Error downloading model.safetensors";
  const missing = { job_name: "Indexing", total: 5, current: 0, errors: [{ message: cause }] };
  test("is told in plain words, its cause on demand", () =>
    expect(jobNotice({ ...missing, canceling: false })).toEqual({ text: SEARCH_UNAVAILABLE_TEXT, details: cause }));
  test("another failure is told as it is", () =>
    expect(jobNotice({ ...missing, errors: [{ message: "disk full" }], canceling: false })).toEqual({ text: "Indexing failed: disk full" }));
  test("once, until a run gets on", () => {
    const told = new Set<string>();
    expect([missing, missing, { ...missing, errors: [], current: 0 }, missing].map((s) => passModelNotice(told, s))).toEqual([true, false, true, false]);
    expect(passModelNotice(told, { ...missing, errors: [], current: 2 })).toBe(true);
    expect(passModelNotice(told, missing)).toBe(true);
  });
});

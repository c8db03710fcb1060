// The top bar's job rows: statuses of the background jobs as the core sends
// them ("job-progress" to every page), their cancel buttons and their end.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { makeHome, serve, launch, until, stopAll } from "./harness.mjs";

let catalog, server, browser, page;
const row = (name) => page.locator(`[data-job-row="${name}"]`);
const status = (job_name, total, current, errors = []) =>
  server.post("/ipc/plugin:event|emit", { event: "job-progress", payload: { job_name, total, current, affected_images: [], errors } });

before(async () => {
  catalog = makeHome({});
  server = await serve(catalog);
  browser = await launch();
  page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
  await page.goto(server.page);
  await page.locator('[data-testid="job-rows"]').waitFor({ state: "attached" });
});

after(() => stopAll({ browser, server, catalog }));

test("a running job shows its row and cancel button; cancelling marks it until its next status", async () => {
  await status("Indexing", 3, 1);
  await until(async () => (await row("Indexing").getAttribute("data-percent")) === "33", "the row at 33 %");
  assert.equal(await row("Indexing").getByText("Indexing progress").count(), 1);
  await row("Indexing").getByTitle("Cancel Indexing").click();
  await row("Indexing").getByText("Canceling Indexing...").waitFor();
  assert.equal(await row("Indexing").getByText("Indexing progress").count(), 0);

  // The job runs on: its next status replaces the entry and clears the mark.
  await status("Indexing", 3, 2);
  await until(async () => (await row("Indexing").getAttribute("data-percent")) === "67", "the row at 67 %");
  assert.equal(await row("Indexing").getByText("Indexing progress").count(), 1);
});

test("a finished job says so and goes; a job without a total shows an empty bar and no controls", async () => {
  await status("Indexing", 3, 3);
  await row("Indexing").getByText("Job complete!").waitFor();
  assert.equal(await row("Indexing").getByTitle("Cancel Indexing").count(), 0);
  await row("Indexing").waitFor({ state: "detached" });

  await status("Counting", 0, 0);
  await row("Counting").waitFor();
  assert.equal(await row("Counting").getAttribute("data-percent"), "");
  assert.equal(await row("Counting").getByRole("button").count(), 0);
  assert.equal(await row("Counting").getByText("Job complete!").count(), 0);
  assert.equal(await row("Counting").locator('[role="progressbar"]').getAttribute("aria-valuenow"), "0");
});

test("two jobs show two rows in the order they came; cancelling one marks only it", async () => {
  await status("Indexing", 10, 5);
  await row("Indexing").waitFor();
  await status("Thumbnails", 10, 2);
  await row("Thumbnails").waitFor();
  const names = await page.$$eval("[data-job-row]", (els) => els.map((e) => e.dataset.jobRow));
  assert.deepEqual(
    names.filter((n) => n !== "Counting"),
    ["Indexing", "Thumbnails"],
  );
  await row("Thumbnails").getByTitle("Cancel Thumbnails").click();
  await row("Thumbnails").getByText("Canceling Thumbnails...").waitFor();
  assert.equal(await row("Indexing").getByText("Indexing progress").count(), 1);
});

test("a failed job says why and stays until dismissed or its next status", async () => {
  const why = "Error reading the vector index: Permission denied";
  await status("Indexing", 23, 0, [{ message: why }]);
  await row("Indexing")
    .getByText("Indexing failed: " + why)
    .waitFor();
  assert.equal(await row("Indexing").getByText("Job complete!").count(), 0);
  assert.equal(await row("Indexing").locator('[role="progressbar"]').count(), 0);
  assert.equal(await row("Indexing").getByTitle("Cancel Indexing").count(), 0);
  // A finished job beside it goes; the failed one is still there.
  await status("Counting", 2, 2);
  await row("Counting").getByText("Job complete!").waitFor();
  await row("Counting").waitFor({ state: "detached" });
  assert.equal(
    await row("Indexing")
      .getByText("Indexing failed: " + why)
      .count(),
    1,
  );
  await row("Indexing").getByTitle("Dismiss Indexing").click();
  await row("Indexing").waitFor({ state: "detached" });
  // Failed again, then running again: the next status replaces the failure.
  await status("Indexing", 23, 0, [{ message: why }]);
  await row("Indexing")
    .getByText("Indexing failed: " + why)
    .waitFor();
  await status("Indexing", 10, 4);
  await until(async () => (await row("Indexing").getAttribute("data-percent")) === "40", "the row at 40 %");
  assert.equal(await row("Indexing").getByText("Indexing progress").count(), 1);
});

test("the search model's absence is told once, in plain words, its cause on demand, until the model can be had", async () => {
  const cause = "The search model could not be fetched: Error downloading model.safetensors from 127.0.0.1 port 9";
  const handled = [];
  page.on("console", (m) => {
    if (m.text().startsWith("Got job-progress event")) handled.push(m.text());
  });
  // Waits until the page has taken a status (the throttle lets one through
  // at most every second, so each is sent once the one before was taken).
  const taken = async (job_name, total, current, errors) => {
    const before = handled.length;
    await status(job_name, total, current, errors);
    await until(() => handled.length > before, "the status taken");
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  };
  const text = "Free-text search is not available: the search model could not be downloaded";
  await taken("Indexing", 8, 0, [{ message: cause }]);
  const shown = row("Indexing").getByTestId("job-failed-text");
  await until(async () => (await shown.textContent()) === text, "the plain words");
  assert.ok(!(await row("Indexing").innerText()).includes("127.0.0.1"));
  await row("Indexing").getByText("Details", { exact: true }).click();
  assert.equal(await shown.textContent(), cause);
  await row("Indexing").getByText("Hide details", { exact: true }).click();
  assert.equal(await shown.textContent(), text);
  await row("Indexing").getByTitle("Dismiss Indexing").click();
  await row("Indexing").waitFor({ state: "detached" });
  // The next ingest's indexing fails the same way: nothing is told again.
  await taken("Indexing", 10, 0, [{ message: cause }]);
  assert.equal(await row("Indexing").count(), 0);
  // Once a run gets on, the model was had: a later absence is told again.
  await taken("Indexing", 10, 3);
  await until(async () => (await row("Indexing").getAttribute("data-percent")) === "30", "the row at 30 %");
  await taken("Indexing", 10, 0, [{ message: cause }]);
  await until(async () => (await shown.count()) === 1 && (await shown.textContent()) === text, "told again");
});

// The update check at start against a loopback update server: the question,
// the download row, a signed archive of the program's files installed over
// them and a bad one refused with a row that says so and can be closed. The
// program runs from a copy, which the update replaces.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, chmodSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { execFileSync } from "node:child_process";
import { generateKeyPairSync, createHash, sign, randomBytes } from "node:crypto";
import { join } from "node:path";
import { makeHome, serve, launch, cleanup, until, routeAssets, KORVEL } from "./harness.mjs";

// This machine's architecture as the kernel names it, which a release is signed for.
const ARCH = { x64: "x86_64", arm64: "aarch64" }[process.arch] ?? process.arch;

// A minisign key pair and signatures in minisign's file layout.
function minisignKeys() {
  const { publicKey, privateKey } = generateKeyPairSync("ed25519");
  const pk = Buffer.from(publicKey.export({ format: "jwk" }).x, "base64url");
  const id = randomBytes(8);
  const pubFile = "untrusted comment: minisign public key\n" + Buffer.concat([Buffer.from("Ed"), id, pk]).toString("base64") + "\n";
  const signFile = (data, fileName = `korvel_0.3.0_${ARCH}.tar.gz`) => {
    const hash = createHash("blake2b512").update(data).digest();
    const sig = sign(null, hash, privateKey);
    const comment = "timestamp:1700000000\tfile:" + fileName;
    const global = sign(null, Buffer.concat([sig, Buffer.from(comment)]), privateKey);
    return (
      "untrusted comment: signature from minisign secret key\n" +
      Buffer.concat([Buffer.from("ED"), id, sig]).toString("base64") +
      "\ntrusted comment: " +
      comment +
      "\n" +
      global.toString("base64") +
      "\n"
    );
  };
  return { pubkey: Buffer.from(pubFile).toString("base64"), signFile };
}

const keys = minisignKeys();
// The new version: a small program that says which it is, with its two
// modules, packed as the update archive (tar with gzip, by the system's tar).
const newProgram = Buffer.from("#!/bin/sh\necho korvel 0.3.0\n" + "#".repeat(1000 - 30) + "\n");
function releaseArchive() {
  const dir = mkdtempSync(join(tmpdir(), "korvel-release-"));
  try {
    writeFileSync(join(dir, "korvel"), newProgram, { mode: 0o755 });
    writeFileSync(join(dir, "libkorvel_commands.so"), "new commands");
    writeFileSync(join(dir, "libkorvel_desktop.so"), "new desktop");
    execFileSync("tar", ["-czf", join(dir, "update.tar.gz"), "-C", dir, "korvel", "libkorvel_commands.so", "libkorvel_desktop.so"]);
    return readFileSync(join(dir, "update.tar.gz"));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}
const archive = releaseArchive();

// The update server: answers the check, and serves the file in two parts,
// holding the second until the test lets it go.
function updateServer() {
  const s = { requests: [], offer: null, file: archive, release: null, sent: 0 };
  let releaseNow;
  s.released = new Promise((r) => (releaseNow = r));
  s.release = () => releaseNow();
  s.http = createServer((req, res) => {
    s.requests.push(req.url);
    if (req.url === "/korvel-update") {
      res.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": String(s.file.length) });
      // The first 40 % at once, the rest when the test says.
      const first = Math.round(s.file.length * 0.4);
      res.write(s.file.subarray(0, first));
      s.sent = first;
      void s.released.then(() => res.end(s.file.subarray(first)));
      return;
    }
    if (!s.offer) {
      res.writeHead(204);
      res.end();
      return;
    }
    res.writeHead(200, { "Content-Type": "application/json" });
    res.end(JSON.stringify(s.offer));
  });
  return new Promise((resolve) => s.http.listen(0, "127.0.0.1", () => resolve(s)));
}

let browser;
const homes = [];
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
  for (const c of homes) cleanup(c);
});

// A copy of the program in a folder of its own, serving a fresh home with
// the update server's address and key.
async function start(updates) {
  const catalog = makeHome({});
  homes.push(catalog);
  const bin = join(catalog.root, "bin");
  mkdirSync(bin);
  const program = join(bin, "korvel");
  copyFileSync(KORVEL, program);
  chmodSync(program, 0o755);
  const port = updates.http.address().port;
  const server = await serve(
    catalog,
    {
      KORVEL_UPDATE_ENDPOINT: `http://127.0.0.1:${port}/{{target}}/{{arch}}/{{current_version}}`,
      KORVEL_UPDATE_PUBKEY: keys.pubkey,
    },
    program,
  );
  const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
  await routeAssets(page);
  const logs = [];
  page.on("console", (m) => logs.push(m.text()));
  return { catalog, server, page, program, bin, logs, port };
}

const row = (page) => page.locator('[data-job-row="Download"]');

// Lets the held download go, and ends the page, the program and the update server.
async function stopAll(updates, { page, server }) {
  updates.release();
  await page.close();
  await server.stop();
  updates.http.close();
}

// Offers the file signed as `signed`, answers the question with yes, opens
// the page and waits until the first 40 % of the file has arrived.
async function offerAndReach40({ updates, server, page, port }, signed) {
  updates.offer = {
    version: "0.3.0",
    url: `http://127.0.0.1:${port}/korvel-update`,
    signature: Buffer.from(keys.signFile(signed)).toString("base64"),
  };
  await server.post("/test/dialog-answer", { answer: true });
  await page.goto(server.page);
  await until(async () => (await row(page).getAttribute("data-percent")) === "40", "the row at 40 %");
}

test("a signed update archive is offered, downloaded with its row, installed over the program and its modules, and runs at the next start", async () => {
  const updates = await updateServer();
  const { server, page, program, bin, port } = await start(updates);
  try {
    updates.offer = {
      version: "0.3.0",
      notes: "new",
      url: `http://127.0.0.1:${port}/korvel-update`,
      signature: Buffer.from(keys.signFile(archive)).toString("base64"),
    };
    await server.post("/test/dialog-answer", { answer: true });
    await page.goto(server.page);
    await until(async () => (await server.post("/test/dialogs", {})).length === 1, "the update question asked");
    const [question] = await server.post("/test/dialogs", {});
    assert.equal(question.kind, "ask");
    assert.equal(question.title, "Update Korvel?");
    assert.equal(question.message, "An update is available to download. New version - 0.3.0.");
    assert.equal(updates.requests[0], "/linux/" + ARCH + "/0.2.34");

    // 40 % of the bytes arrived: the row shows 40 %, with its cancel control.
    await until(async () => (await row(page).getAttribute("data-percent")) === "40", "the row at 40 %");
    assert.equal(await row(page).getByText("Download progress").count(), 1);
    assert.equal(await row(page).getByRole("button", { name: "Cancel Download" }).count(), 1);
    assert.equal(readFileSync(program).equals(readFileSync(KORVEL)), true, "nothing replaced while downloading");
    updates.release();

    await until(async () => (await row(page).getAttribute("data-percent")) === "100", "the row at 100 %");
    await row(page).getByText("Update downloaded. It will be applied when you restart the app.").waitFor();
    await page.getByText("The update will be applied when you restart the app").waitFor();
    assert.equal(readFileSync(program).equals(newProgram), true, "the program file is the new version");
    assert.deepEqual(readdirSync(bin).sort(), ["korvel", "libkorvel_commands.so", "libkorvel_desktop.so"], "its modules with it, nothing else");
    assert.equal(readFileSync(join(bin, "libkorvel_commands.so"), "utf8"), "new commands");
    assert.equal(execFileSync(program, { encoding: "utf8" }), "korvel 0.3.0\n");
    // The running program goes on.
    assert.equal(await server.post("/test/dialogs", {}).then((d) => d.length), 1);
    // The row goes 5 s after 100 %.
    await row(page).waitFor({ state: "detached", timeout: 60000 });
  } finally {
    await stopAll(updates, { page, server });
  }
});

test("a file whose signature fails is deleted, never installed, its row says so and can be closed, and a page loaded again offers it no more", async () => {
  const updates = await updateServer();
  const started = await start(updates);
  const { server, page, program, bin, logs } = started;
  try {
    const other = Buffer.from(archive);
    other[20] ^= 1;
    await offerAndReach40({ updates, ...started }, other);
    updates.release();
    await until(() => logs.some((l) => l.startsWith("Error downloading")), "the failure on the console");
    assert.ok(
      logs.some((l) => l.includes("signature does not match")),
      logs.join("\n"),
    );
    await row(page)
      .getByText(/^Update download failed: .*signature does not match/)
      .waitFor();
    assert.equal(await row(page).getAttribute("data-failed"), "true");
    assert.equal(await row(page).getByText("Update downloaded. It will be applied when you restart the app.").count(), 0);
    assert.equal(await page.getByText("The update will be applied when you restart the app").count(), 0);
    assert.equal(readFileSync(program).equals(readFileSync(KORVEL)), true, "the program is untouched");
    assert.deepEqual(readdirSync(bin), ["korvel"], "the refused file is gone");
    // The row stays until it is closed.
    await row(page).getByRole("button", { name: "Close Download" }).click();
    await row(page).waitFor({ state: "detached" });
    // A page loaded again in the same run (its web process ended) does not
    // offer the failed update a second time.
    await server.post("/test/dialog-answer", { answer: true });
    await page.reload();
    await until(() => logs.includes("Update 0.3.0 was offered already in this run"), "the check answered again");
    assert.equal((await server.post("/test/dialogs", {})).length, 1, "no second question");
    assert.equal(updates.requests.filter((r) => r === "/korvel-update").length, 1, "no second download");
    assert.equal(await row(page).count(), 0);
  } finally {
    await stopAll(updates, { page, server });
  }
});

test("Cancel Download ends a download that waits for its bytes: the row says so and nothing is left beside the program", async () => {
  const updates = await updateServer();
  const started = await start(updates);
  const { server, page, program, bin, logs } = started;
  try {
    // The server holds the rest of the file for as long as the test runs.
    await offerAndReach40({ updates, ...started }, archive);
    await row(page).getByRole("button", { name: "Cancel Download" }).click();
    await row(page).getByText("Update download failed: the download was cancelled").waitFor();
    assert.ok(
      logs.some((l) => l.startsWith("Error downloading")),
      logs.join("\n"),
    );
    assert.equal(readFileSync(program).equals(readFileSync(KORVEL)), true, "the program is untouched");
    await until(() => readdirSync(bin).length === 1, "the partial download removed");
    assert.deepEqual(readdirSync(bin), ["korvel"]);
    await row(page).getByRole("button", { name: "Close Download" }).click();
    await row(page).waitFor({ state: "detached" });
  } finally {
    await stopAll(updates, { page, server });
  }
});

test("a page that comes again during a download shows its row and asks nothing more; the update installs once", async () => {
  const updates = await updateServer();
  const started = await start(updates);
  const { server, page, program } = started;
  try {
    await offerAndReach40({ updates, ...started }, archive);
    assert.equal((await server.post("/test/dialogs", {})).length, 1);
    await page.reload();
    // The core says what runs: the row at the bytes received so far, no new question.
    await until(async () => (await row(page).getAttribute("data-percent")) === "40", "the row at 40 % after the reload");
    assert.equal((await server.post("/test/dialogs", {})).length, 1, "no second question");
    updates.release();
    await until(async () => (await row(page).getAttribute("data-percent")) === "100", "the row at 100 %");
    await page.getByText("The update will be applied when you restart the app").waitFor();
    assert.equal(readFileSync(program).equals(newProgram), true, "the program file is the new version");
    assert.equal(updates.requests.filter((r) => r === "/korvel-update").length, 1, "downloaded once");
  } finally {
    await stopAll(updates, { page, server });
  }
});

test("no update, a declined update and an older version ask for nothing more", async () => {
  const updates = await updateServer();
  // No update: nothing is asked.
  let s = await start(updates);
  try {
    await s.page.goto(s.server.page);
    await until(() => s.logs.includes("No new updates"), "the check answered");
    assert.deepEqual(await s.server.post("/test/dialogs", {}), []);
  } finally {
    await s.page.close();
    await s.server.stop();
  }
  // Declined: nothing is downloaded.
  updates.offer = { version: "0.3.0", url: `http://127.0.0.1:${s.port}/korvel-update`, signature: "x" };
  s = await start(updates);
  try {
    await s.server.post("/test/dialog-answer", { answer: false });
    await s.page.goto(s.server.page);
    await until(() => s.logs.includes("User does not want to update"), "the answer taken");
    assert.equal(updates.requests.includes("/korvel-update"), false);
  } finally {
    await s.page.close();
    await s.server.stop();
  }
  // An older or equal version is no update.
  updates.offer = { ...updates.offer, version: "0.2.34" };
  s = await start(updates);
  try {
    await s.page.goto(s.server.page);
    await until(() => s.logs.includes("No new updates"), "the check answered");
    assert.deepEqual(await s.server.post("/test/dialogs", {}), []);
  } finally {
    await s.page.close();
    await s.server.stop();
  }
  updates.http.close();
});

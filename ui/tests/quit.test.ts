import { describe, expect, it } from "vitest";
import { core, settle } from "./fakeCore";
import { endApplication, runBackup, useBackupState } from "../appFlows/BackupDialog";
import { createWriteQueue } from "../metadata/writeQueue";

// A write that lands when the test says so.
function heldWrites() {
  const waiting: (() => void)[] = [];
  const stored: string[] = [];
  const write = (_imageId: number, fields: [string, string][]) =>
    new Promise<null>((resolve) =>
      waiting.push(() => {
        stored.push(fields[0][1]);
        resolve(null);
      }),
    );
  return { waiting, stored, write };
}

describe("the quit and the backup with field texts still on their way", () => {
  it("a title typed just before the quit is stored before the program ends", async () => {
    core.reset();
    core.handlers.set("plugin:process|exit", () => null);
    const held = heldWrites();
    const enqueue = createWriteQueue(held.write, () => undefined);
    for (const text of ["H", "He", "Heron"]) void enqueue(4, [["title", text]]);
    const ended = endApplication();
    await settle();
    expect(core.callsOf("plugin:process|exit")).toHaveLength(0);
    while (held.waiting.length > 0) {
      held.waiting.shift()!();
      await settle();
    }
    await ended;
    expect(held.stored).toEqual(["H", "He", "Heron"]);
    expect(core.callsOf("plugin:process|exit")).toHaveLength(1);
  });

  it("the backup waits for the text typed before it", async () => {
    core.reset();
    core.handlers.set("backup_catalog", () => null);
    core.handlers.set("plugin:process|exit", () => null);
    useBackupState.setState({ backupFolder: "/backups" });
    const held = heldWrites();
    const enqueue = createWriteQueue(held.write, () => undefined);
    void enqueue(5, [["caption", "Low tide"]]);
    const backup = runBackup();
    await settle();
    expect(core.callsOf("backup_catalog")).toHaveLength(0);
    held.waiting.shift()!();
    await backup;
    expect(core.callsOf("backup_catalog")).toHaveLength(1);
    expect(held.stored).toEqual(["Low tide"]);
  });
});

// The backup dialog: every way of closing the application leads here.
import { Button, Checkbox, Code, Group, Modal, ScrollArea, Stack, Text, UnstyledButton } from "@mantine/core";
import { create } from "zustand";
import { exit, openDialog } from "../platform/plugins";
import { backup_catalog, get_dir_contents } from "../state/client";
import { allFieldWritesAnswered } from "../metadata/writeQueue";
import { allAttributeWritesAnswered } from "../state/attributeWrites";
import { useModalStore } from "../state/modalStore";
import { flushSettings } from "../state/settings";

interface BackupState {
  backupFolder: string;
  checkIntegrity: boolean;
  optimizeCatalog: boolean;
  busy: boolean;
  // Why the last backup failed, shown in the dialog until the next try.
  failure: string | null;
  // The integrity fault that ended the last try, told in a modal of the
  // application's own until it is acknowledged.
  integrityAlert: IntegrityFault | null;
}

// An integrity fault as the alert tells it: the catalog file, what the
// check found, and the newest backup there is to restore.
export interface IntegrityFault {
  catalog: string | null;
  findings: string[];
  backupFolder: string;
  newestBackup: string | null;
}

const BACKUP_NAME = /^korvel_catalog_backup_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.db$/;

// The core says "Database integrity check failed for the catalog <file>:
// <finding>; <finding> (and N more findings)"; anything else is one finding.
export function integrityFault(text: string, backupFolder: string, backups: string[]): IntegrityFault {
  const m = /^Database integrity check failed for the catalog (.+?\.db): ([\s\S]*)$/.exec(text);
  const findings = m ? m[2].split(/; |\n/).filter((f) => f.trim() !== "") : [text];
  // The names hold the time they were written: the last by name is the newest.
  const newest = backups
    .filter((n) => BACKUP_NAME.test(n))
    .sort()
    .pop();
  return { catalog: m ? m[1] : null, findings, backupFolder, newestBackup: newest ? backupFolder.replace(/\/+$/, "") + "/" + newest : null };
}

// The backups in the folder, by name; none when it cannot be read.
const backupsIn = (folder: string) =>
  get_dir_contents(folder).then(
    (list) => list.filter((d) => !d.is_directory).map((d) => d.original_file_name),
    () => [],
  );

// Kept for the life of the page, so that it survives closing the dialog.
export const useBackupState = create<BackupState>()(() => ({
  backupFolder: "",
  checkIntegrity: true,
  optimizeCatalog: true,
  busy: false,
  failure: null,
  integrityAlert: null,
}));

let started = false;
// The start value of the folder, once: the home folder, "/Pictures/", the
// application name and "/backups".
export function initBackupFolder(home: string, appName: string) {
  if (started) return;
  started = true;
  useBackupState.setState({ backupFolder: home + "/Pictures/" + appName + "/backups" });
}

// Every mark and field text made so far, answered.
const allWritesAnswered = () => Promise.all([allAttributeWritesAnswered(), allFieldWritesAnswered()]);

// Ends the application once the marks, field texts and settings still
// waiting are written.
export async function endApplication() {
  try {
    await allWritesAnswered();
    await flushSettings();
  } finally {
    await exit(0);
  }
}

export async function runBackup() {
  const { backupFolder, checkIntegrity, optimizeCatalog } = useBackupState.getState();
  useBackupState.setState({ busy: true, failure: null });
  try {
    // The backup holds every mark and text made before it.
    await allWritesAnswered();
    await backup_catalog(backupFolder, checkIntegrity, optimizeCatalog);
  } catch (e) {
    useBackupState.setState({ busy: false });
    console.error("Error backing up catalog. Or might be a integrity check or optimizing error.", e);
    const text = String(e);
    if (text.toLowerCase().includes("database integrity")) {
      // Under the program's name, not as the web view's own dialog (titled
      // with the page's address).
      useModalStore.getState().closeBackupDialog();
      useBackupState.setState({ integrityAlert: integrityFault(text, backupFolder, await backupsIn(backupFolder)) });
      return;
    }
    // Any other failure: the dialog stays open and says why, and the
    // application keeps running.
    useBackupState.setState({ failure: text });
    return;
  }
  useBackupState.setState({ busy: false });
  useModalStore.getState().closeBackupDialog();
  await endApplication();
}

async function chooseFolder() {
  const chosen = await openDialog({ directory: true, multiple: false }).catch(() => null);
  if (typeof chosen === "string") useBackupState.setState({ backupFolder: chosen });
}

function skip() {
  useModalStore.getState().closeBackupDialog();
  void endApplication();
}

// The integrity fault's notice: that no backup was made, what to do, and
// what the check found, in a list that scrolls inside the alert so that OK
// stays in view. Once acknowledged the application goes on.
function IntegrityAlert({ appName }: { appName: string }) {
  const fault = useBackupState((s) => s.integrityAlert);
  const close = () => useBackupState.setState({ integrityAlert: null });
  const catalog = fault?.catalog ? "the catalog " + fault.catalog : "the catalog";
  return (
    <Modal opened={fault !== null} onClose={close} title={appName} centered>
      {fault && (
        <Stack gap={12} data-testid="integrity-alert">
          <Text size="sm" fw={700}>
            {"The catalog failed its integrity check: no backup was made, and the backups already there are kept as they were."}
          </Text>
          <Text size="sm" data-testid="integrity-advice">
            {fault.newestBackup
              ? `Quit ${appName} and put the newest backup, ${fault.newestBackup}, in place of ${catalog}; then start ${appName} again.`
              : `No backup was found in ${fault.backupFolder}. Quit ${appName} and put your newest backup of the catalog in place of ${catalog}; then start ${appName} again.`}
          </Text>
          <Text size="xs" c="dimmed">
            What the check found:
          </Text>
          <ScrollArea.Autosize mah="30vh" type="auto" data-testid="integrity-findings">
            <Code block>{fault.findings.join("\n")}</Code>
          </ScrollArea.Autosize>
          <Group justify="flex-end">
            <Button onClick={close} data-autofocus>
              OK
            </Button>
          </Group>
        </Stack>
      )}
    </Modal>
  );
}

export function BackupDialog({ appName }: { appName: string }) {
  const opened = useModalStore((s) => s.backupDialog.isOpen);
  const closeDialog = useModalStore((s) => s.closeBackupDialog);
  const close = () => {
    useBackupState.setState({ failure: null });
    closeDialog();
  };
  const { backupFolder, checkIntegrity, optimizeCatalog, busy, failure } = useBackupState();
  return (
    <>
      <IntegrityAlert appName={appName} />
      <Modal opened={opened} onClose={close} title="Backup catalog" centered>
        <Stack gap={12} data-testid="backup-dialog">
          <Group justify="space-between" wrap="nowrap">
            <Text size="sm">
              {"Backup folder: "}
              <span data-testid="backup-folder">{backupFolder}</span>
            </Text>
            <UnstyledButton px="xs" py={4} fz="sm" style={{ background: "var(--mantine-color-gray-8)", borderRadius: 8 }} onClick={() => void chooseFolder()}>
              Choose...
            </UnstyledButton>
          </Group>
          <Checkbox
            label="Check integrity before backing up"
            checked={checkIntegrity}
            onChange={(e) => useBackupState.setState({ checkIntegrity: e.currentTarget.checked })}
          />
          <Checkbox
            label="Optimize catalog after backing up"
            checked={optimizeCatalog}
            onChange={(e) => useBackupState.setState({ optimizeCatalog: e.currentTarget.checked })}
          />
          {failure !== null && (
            <Text size="sm" c="red" role="alert" data-testid="backup-failure">
              {failure}
            </Text>
          )}
          <Group justify="flex-end">
            {/* A backup that runs is not cut short by ending the program. */}
            <Button variant="outline" onClick={skip} disabled={busy}>
              Skip this time
            </Button>
            <Button onClick={() => void runBackup()} loading={busy} data-autofocus>
              Backup
            </Button>
          </Group>
        </Stack>
      </Modal>
    </>
  );
}

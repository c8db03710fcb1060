// The backup dialog: every way of closing the application leads here.
import { Button, Checkbox, Group, Modal, Stack, Text, UnstyledButton } from "@mantine/core";
import { create } from "zustand";
import { exit, openDialog } from "../platform/plugins";
import { backup_catalog } from "../state/client";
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
  integrityAlert: string | null;
}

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

// Ends the application once the marks and settings still waiting are
// written.
export async function endApplication() {
  try {
    await allAttributeWritesAnswered();
    await flushSettings();
  } finally {
    await exit(0);
  }
}

export async function runBackup() {
  const { backupFolder, checkIntegrity, optimizeCatalog } = useBackupState.getState();
  useBackupState.setState({ busy: true, failure: null });
  try {
    // The backup holds every mark made before it.
    await allAttributeWritesAnswered();
    await backup_catalog(backupFolder, checkIntegrity, optimizeCatalog);
  } catch (e) {
    useBackupState.setState({ busy: false });
    console.error("Error backing up catalog. Or might be a integrity check or optimizing error.", e);
    const text = String(e);
    if (text.toLowerCase().includes("database integrity")) {
      // Under the program's name, not as the web view's own dialog (titled
      // with the page's address).
      useBackupState.setState({ integrityAlert: text + ". Skipping catalog backup." });
      useModalStore.getState().closeBackupDialog();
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

// The integrity fault's notice; once acknowledged the application goes on.
function IntegrityAlert({ appName }: { appName: string }) {
  const text = useBackupState((s) => s.integrityAlert);
  const close = () => useBackupState.setState({ integrityAlert: null });
  return (
    <Modal opened={text !== null} onClose={close} title={appName} centered>
      <Stack gap={12} data-testid="integrity-alert">
        <Text size="sm" style={{ whiteSpace: "pre-line" }}>
          {text}
        </Text>
        <Group justify="flex-end">
          <Button onClick={close} data-autofocus>
            OK
          </Button>
        </Group>
      </Stack>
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

// The dialogs of an export run: the question about files that already
// exist, the floating progress panel and the list of failed images.
import { Box, Button, Dialog, Group, Modal, Progress, Text } from "@mantine/core";
import type { ExportError, ExportOutputPath } from "../state/types";
import classes from "./export.module.css";

export function ExportConflictDialog(p: {
  conflicts: ExportOutputPath[];
  onOverwrite(): void;
  onSkip(): void;
  onCancel(): void;
  onRename(): void;
  onDismiss(): void;
}) {
  return (
    <Modal opened={p.conflicts.length > 0} onClose={p.onDismiss} size="xl" title="Problem exporting files">
      <Text data-testid="export-conflicts">The following files already exist</Text>
      <Box className={classes.conflicts} my="sm">
        {p.conflicts.map((c) => (
          <Text key={c.id + ":" + c.path} size="sm" data-conflict-path={c.path}>
            {c.path}
          </Text>
        ))}
      </Box>
      <Text>Do you wish to overwrite the existing files, skip the existing files or rename the exporting files to avoid collision?</Text>
      <Group justify="flex-end" mt="md" gap="sm">
        <Button variant="danger" onClick={p.onOverwrite}>
          Overwrite
        </Button>
        <Button variant="light" onClick={p.onSkip}>
          Skip
        </Button>
        <Button variant="default" onClick={p.onCancel}>
          Cancel
        </Button>
        <Button variant="filled" onClick={p.onRename}>
          Rename
        </Button>
      </Group>
    </Modal>
  );
}

export function ExportProgressDialog({ progress, onClose }: { progress: number | null; onClose(): void }) {
  return (
    <Dialog
      opened={progress !== null}
      withCloseButton
      onClose={onClose}
      size="lg"
      position={{ bottom: 30, right: 30 }}
      transitionProps={{ transition: "pop-top-right", duration: 200 }}
      title="Export progress"
      aria-label="Export progress"
      data-testid="export-progress"
    >
      <Text size="sm" mb="xs">
        Export progress
      </Text>
      <Progress value={progress ?? 0} striped animated aria-label="Export progress" data-value={progress ?? ""} />
      {progress === 100 && (
        <Text size="sm" mt="xs">
          Export complete!
        </Text>
      )}
    </Dialog>
  );
}

export function ExportErrorsDialog({ errors, onClose }: { errors: ExportError[]; onClose(): void }) {
  return (
    <Modal opened={errors.length > 0} onClose={onClose} size="lg" title="Error exporting some or all the images">
      {errors.map((e, i) => (
        <Text key={i} size="sm" data-export-error data-testid="export-errors">
          {e.errorMessage}
        </Text>
      ))}
    </Modal>
  );
}

// The two deletion confirmations: "Delete selected images" and "Delete
// rejected images". Anything may open them (keys, menus) through the two
// exported openers; the shell mounts `DeleteConfirmations` once.
import { Button, Group, Modal, Text } from "@mantine/core";
import { create } from "zustand";
import { useAppStore } from "../state/appStore";
import { queryClient } from "../state/client";

type Which = "selected" | "rejected" | null;
const useDeleteDialog = create<{ open: Which }>()(() => ({ open: null }));

export const confirmDeleteSelected = () => useDeleteDialog.setState({ open: "selected" });
export const confirmDeleteRejected = () => useDeleteDialog.setState({ open: "rejected" });
export const closeDeleteConfirmation = () => useDeleteDialog.setState({ open: null });
export const isDeleteSelectedOpen = () => useDeleteDialog.getState().open === "selected";

const images = (n: number) => (n > 1 ? "images" : "image");
export const deleteSelectedText = (n: number) => `Are you sure you want to delete ${n} ${images(n)}? This action cannot be undone.`;
export const deleteRejectedText = (n: number) => `Are you sure you want to delete ${n} rejected ${images(n)}? This action cannot be undone.`;

function Confirmation(p: { title: string; text: string; opened: boolean; onDelete(): void }) {
  return (
    <Modal opened={p.opened} onClose={closeDeleteConfirmation} title={p.title} size="sm" centered>
      <Text size="sm">{p.text}</Text>
      <Group justify="flex-end" mt="md">
        <Button variant="outline" onClick={closeDeleteConfirmation}>
          Cancel
        </Button>
        <Button color="red" onClick={p.onDelete}>
          Delete
        </Button>
      </Group>
    </Modal>
  );
}

// `afterDelete` fetches the image lists again; it runs after every confirmed
// deletion, whatever its outcome (the store reports that). The folder tree's
// listings are fetched again too, so that its counts drop with the images.
export function DeleteConfirmations({ afterDelete }: { afterDelete(): void }) {
  const open = useDeleteDialog((s) => s.open);
  const selectedCount = useAppStore((s) => s.selection.selectedImageIndices.length);
  const rejectedCount = useAppStore((s) => (open === "rejected" ? s.selectedPathFiles.filter((i) => i.flag === "rejected").length : 0));
  const run = (del: () => Promise<void>) => {
    closeDeleteConfirmation();
    void del()
      .catch((e) => console.error("Failed to delete images:", e))
      .finally(() => {
        afterDelete();
        void queryClient.invalidateQueries({ queryKey: ["get_folders_in_path"] });
      });
  };
  return (
    <>
      <Confirmation
        title="Delete selected images"
        text={deleteSelectedText(selectedCount)}
        opened={open === "selected"}
        onDelete={() => run(() => useAppStore.getState().handleDeleteSelectedImages())}
      />
      <Confirmation
        title="Delete rejected images"
        text={deleteRejectedText(rejectedCount)}
        opened={open === "rejected"}
        onDelete={() => run(() => useAppStore.getState().handleDeleteRejectedImages())}
      />
    </>
  );
}

// Which dialogs are open; not persisted, everything closed at start.
import { create } from "zustand";

interface Entry {
  isOpen: boolean;
}
export interface ModalState {
  exportModal: Entry;
  metadataPresetModal: Entry;
  ingestModal: Entry;
  backupDialog: Entry;
  openExportModal(): void;
  closeExportModal(): void;
  openMetadataPresetModal(): void;
  closeMetadataPresetModal(): void;
  openIngestModal(): void;
  closeIngestModal(): void;
  openBackupDialog(): void;
  closeBackupDialog(): void;
}

const open = { isOpen: true };
const closed = { isOpen: false };

export const useModalStore = create<ModalState>()((set) => ({
  exportModal: closed,
  metadataPresetModal: closed,
  ingestModal: closed,
  backupDialog: closed,
  openExportModal: () => set({ exportModal: open }),
  closeExportModal: () => set({ exportModal: closed }),
  openMetadataPresetModal: () => set({ metadataPresetModal: open }),
  closeMetadataPresetModal: () => set({ metadataPresetModal: closed }),
  openIngestModal: () => set({ ingestModal: open }),
  closeIngestModal: () => set({ ingestModal: closed }),
  openBackupDialog: () => set({ backupDialog: open }),
  closeBackupDialog: () => set({ backupDialog: closed }),
}));

// The page's entry: the settings file is loaded before anything else runs.
import "./shell/styles";
import { createRoot } from "react-dom/client";
import { announceReady, listen, onTokenRefused, TOKEN_REFUSED } from "./platform/bridge";
import { homeDir } from "./platform/plugins";
import { initBackupFolder } from "./appFlows/BackupDialog";
import { useModalStore } from "./state/modalStore";
import { notify, showKeptNotices } from "./state/notify";
import { openSettingsFile } from "./state/settings";
import { Root } from "./shell/Root";

// A close request opens the backup dialog, which ends the application. It
// is listened for before anything else, so that a close asked for while the
// page is still starting opens the dialog as soon as the shell is drawn.
void listen("app-closing", () => useModalStore.getState().openBackupDialog());

// The backup folder starts in the home folder, asked for once at start.
const home = homeDir()
  .then((h) => initBackupFolder(h, "Korvel"))
  .catch((e) => console.error("The home folder is not known", e));

announceReady();

// Told once, and kept until dismissed: nothing the page does works again
// until the new address is opened.
onTokenRefused(() => notify({ id: "token-refused", title: "Korvel was started again", message: TOKEN_REFUSED, color: "red", autoClose: false }));

Promise.all([openSettingsFile(), home])
  .then(() => {
    createRoot(document.getElementById("root")!).render(<Root />);
    // The changes a page before this one could not save are still told.
    showKeptNotices();
  })
  .catch((e) => {
    // Without the settings file nothing is shown: the stores cannot start.
    console.error("The settings store cannot be opened", e);
  });

// The page's entry: the settings file is loaded before anything else runs.
import "./shell/styles";
import { createRoot } from "react-dom/client";
import { announceReady } from "./platform/bridge";
import { openSettingsFile } from "./state/settings";
import { Root } from "./shell/Root";

announceReady();

openSettingsFile()
  .then(() => {
    createRoot(document.getElementById("root")!).render(<Root />);
  })
  .catch((e) => {
    // Without the settings file nothing is shown: the stores cannot start.
    console.error("The settings store cannot be opened", e);
  });

// The page's entry: the settings file is loaded before anything else runs.
import "./shell/styles";
import { createRoot } from "react-dom/client";
import { announceReady, listen } from "./platform/bridge";
import { exit } from "./platform/plugins";
import { flushSettings, openSettingsFile } from "./state/settings";
import { Root } from "./shell/Root";

// A close request ends the process once the settings still waiting are
// saved. It is listened for before anything else, so that a window closed
// while the page is still starting closes all the same.
void listen("app-closing", () => {
  void flushSettings().finally(() => exit(0));
});

announceReady();

openSettingsFile()
  .then(() => {
    createRoot(document.getElementById("root")!).render(<Root />);
  })
  .catch((e) => {
    // Without the settings file nothing is shown: the stores cannot start.
    console.error("The settings store cannot be opened", e);
  });

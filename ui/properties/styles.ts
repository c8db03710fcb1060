// The toolkit's sheets of the components that the right panel, the filter
// bar and the preset dialogs draw beyond the shell's own.
import "@mantine/core/styles/Rating.css";
import "@mantine/core/styles/ColorSwatch.css";
import "@mantine/core/styles/Pill.css";
import "@mantine/core/styles/PillsInput.css";
import "@mantine/core/styles/Grid.css";
import "@mantine/core/styles/Divider.css";
import "@mantine/core/styles/Fieldset.css";
import "@mantine/core/styles/LoadingOverlay.css";
import "@mantine/core/styles/Menu.css";
import "@mantine/core/styles/NumberInput.css";
import "@mantine/core/styles/Title.css";

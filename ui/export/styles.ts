// The toolkit's style sheets of the components the export dialog draws
// beyond those the shell loads.
import "@mantine/core/styles/InlineInput.css";
import "@mantine/core/styles/Checkbox.css";
import "@mantine/core/styles/CheckboxIndicator.css";
import "@mantine/core/styles/Fieldset.css";
import "@mantine/core/styles/NumberInput.css";
import "@mantine/core/styles/Affix.css";
import "@mantine/core/styles/Dialog.css";
import "@mantine/core/styles/Progress.css";

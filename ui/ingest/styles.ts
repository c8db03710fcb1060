// The toolkit's style sheets of the components the ingest screen draws
// beyond those the shell loads.
import "@mantine/core/styles/InlineInput.css";
import "@mantine/core/styles/Checkbox.css";
import "@mantine/core/styles/CheckboxIndicator.css";
import "@mantine/core/styles/FloatingIndicator.css";
import "@mantine/core/styles/SegmentedControl.css";
import "@mantine/core/styles/Accordion.css";
import "@mantine/core/styles/Grid.css";
import "@mantine/core/styles/Progress.css";

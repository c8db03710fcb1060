// A small question with "No" (red) and "Yes" at the right end.
import { Button, Group, Modal, Text } from "@mantine/core";

export interface YesNoQuestionProps {
  opened: boolean;
  text: string;
  onYes(): void;
  onNo(): void;
  onDismiss(): void;
}

export function YesNoQuestion({ opened, text, onYes, onNo, onDismiss }: YesNoQuestionProps) {
  return (
    // Closed by its close button or a click outside it; Escape is left to
    // the dialog below, whose own Escape is what asks this question.
    <Modal opened={opened} onClose={onDismiss} size="sm" withCloseButton centered closeOnEscape={false}>
      <Text size="sm" data-question>
        {text}
      </Text>
      <Group justify="flex-end" mt="md" gap={0}>
        <Button variant="danger" mr="md" onClick={onNo}>
          No
        </Button>
        <Button onClick={onYes}>Yes</Button>
      </Group>
    </Modal>
  );
}

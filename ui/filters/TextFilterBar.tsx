// The text filter: which field, which comparison, and the text, sent 500 ms
// after the last change.
import { CloseButton, Divider, Group, Select, Text, TextInput } from "@mantine/core";
import { useEffect, useRef, useState } from "react";
import { useAppStore } from "../state/appStore";
import type { TextFilterOperation } from "../state/types";
import { FALLBACK_FIELD, FALLBACK_OPERATION, TEXT_WAIT_MS, operations, searchFieldGroups } from "./filterOptions";

// Builds the text filter from the store's current one with one part replaced.
function applyText(part: { searchField?: string | null; searchText?: string; operation?: TextFilterOperation | null }) {
  const s = useAppStore.getState();
  const now = s.filters.textFilter;
  s.updateTextFilter({
    searchField: ("searchField" in part ? part.searchField : now?.searchField) || FALLBACK_FIELD,
    searchText: "searchText" in part ? (part.searchText ?? "") : (now?.searchText ?? ""),
    operation: ("operation" in part ? part.operation : now?.operation) || FALLBACK_OPERATION,
  });
}

export function TextFilterBar() {
  const textFilter = useAppStore((s) => s.filters.textFilter);
  // The field shows the text that filters: also when the row comes back
  // (the panel opened again, the grid view shown again) while it filters.
  const inForce = textFilter?.searchText ?? "";
  const [text, setText] = useState(inForce);
  // A change still waiting when the row goes is applied all the same: the
  // timer is not cancelled on unmount.
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  // A text that comes into force from elsewhere (a row that went with its
  // change still waiting, "None") is shown, unless typing is under way here.
  useEffect(() => {
    if (!timer.current) setText(inForce);
  }, [inForce]);
  const onText = (value: string) => {
    setText(value);
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => {
      timer.current = null;
      applyText({ searchText: value });
    }, TEXT_WAIT_MS);
  };
  const showClear = !!textFilter && textFilter.searchText !== "";
  return (
    <Group justify="flex-end" p={4} gap="xs" wrap="nowrap" data-testid="text-filter">
      <Text size="xs">Text: </Text>
      <Divider orientation="vertical" />
      <Select
        size="xs"
        data={searchFieldGroups}
        value={textFilter?.searchField ?? FALLBACK_FIELD}
        onChange={(v) => applyText({ searchField: v })}
        aria-label="Search field"
      />
      <Divider orientation="vertical" />
      <Select
        size="xs"
        data={operations}
        value={textFilter?.operation ?? FALLBACK_OPERATION}
        onChange={(v) => applyText({ operation: v as TextFilterOperation | null })}
        aria-label="Operation"
      />
      <Divider orientation="vertical" />
      <TextInput
        size="xs"
        placeholder="Search"
        value={text}
        autoComplete="off"
        autoCapitalize="off"
        autoCorrect="off"
        spellCheck={false}
        onChange={(e) => onText(e.currentTarget.value)}
        data-testid="text-filter-input"
        rightSectionPointerEvents="all"
        rightSection={
          showClear ? (
            <CloseButton
              size="sm"
              aria-label="Clear input"
              onClick={() => {
                if (timer.current) clearTimeout(timer.current);
                timer.current = null;
                setText("");
                applyText({ searchText: "" });
              }}
            />
          ) : null
        }
      />
      <Divider orientation="vertical" />
    </Group>
  );
}

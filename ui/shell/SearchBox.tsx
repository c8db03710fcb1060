// The free-text search box of the top bar.
import { CloseButton, TextInput } from "@mantine/core";
import { useState } from "react";
import { useAppStore } from "../state/appStore";

export function SearchBox() {
  const [text, setText] = useState("");
  const update = useAppStore((s) => s.updateSemanticSearchFilter);
  return (
    <TextInput
      w={500}
      placeholder="Search"
      value={text}
      autoComplete="off"
      autoCapitalize="off"
      autoCorrect="off"
      spellCheck={false}
      data-korvel-search
      onChange={(e) => setText(e.currentTarget.value)}
      onKeyDown={(e) => {
        if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "a") {
          e.preventDefault();
          e.currentTarget.select();
        }
      }}
      onKeyUp={(e) => {
        const value = e.currentTarget.value;
        if (e.key === "Enter") update(value === "" ? null : value);
        else if (value === "") update(null);
      }}
      rightSection={
        text !== "" ? (
          <CloseButton
            aria-label="Clear input"
            onClick={() => {
              setText("");
              update(null);
            }}
          />
        ) : null
      }
    />
  );
}

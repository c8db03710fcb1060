// The free-text search box of the top bar.
import { CloseButton, Text, TextInput } from "@mantine/core";
import { useQuery } from "@tanstack/react-query";
import { useState } from "react";
import { useAppStore } from "../state/appStore";
import { get_semantic_search_status, keys } from "../state/client";

// Why the search text that the list was asked with could not be applied,
// or null. The core falls back to the unfiltered list without saying so;
// this asks it whether the search can run (it meets the same model files,
// and a failed download is not tried again at once).
function useSearchUnavailable(searchText: string | null): string | null {
  const searching = searchText !== null && searchText.trim() !== "";
  const status = useQuery({
    queryKey: keys.searchStatus(searchText),
    queryFn: get_semantic_search_status,
    enabled: searching,
    gcTime: 0,
  });
  if (!searching || !status.data || status.data.available) return null;
  return status.data.reason ?? "The search model could not be fetched.";
}

const UNAVAILABLE = "Free-text search is not available, so the list is not filtered. ";

export function SearchBox() {
  const [text, setText] = useState("");
  const update = useAppStore((s) => s.updateSemanticSearchFilter);
  const searchText = useAppStore((s) => s.filters.semanticSearchText);
  const unavailable = useSearchUnavailable(searchText);
  return (
    <TextInput
      w={500}
      error={
        unavailable ? (
          // Two lines at most, so the top bar keeps its height; the whole
          // text on hover.
          <Text component="span" size="xs" lineClamp={2} title={UNAVAILABLE + unavailable}>
            {UNAVAILABLE + unavailable}
          </Text>
        ) : undefined
      }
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

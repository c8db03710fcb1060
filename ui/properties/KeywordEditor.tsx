// The keywords of the selected images: their union, "*" after those that
// not every selected image carries, with the catalog's keywords as
// suggestions.
import { TagsInput } from "@mantine/core";
import { useMemo, useState } from "react";
import { useShallow } from "zustand/react/shallow";
import { useAppStore } from "../state/appStore";
import { editedValues, keywordValues, suggestions } from "./keywords";

export function KeywordEditor() {
  const { allTags, images, selected, changeTags } = useAppStore(
    useShallow((s) => ({ allTags: s.allTags, images: s.selectedPathFiles, selected: s.selection.selectedImageIndices, changeTags: s.changeTags })),
  );
  const [search, setSearch] = useState("");
  const values = useMemo(() => keywordValues(selected.map((i) => images[i]).filter(Boolean)), [images, selected]);
  const data = useMemo(() => suggestions(allTags, values), [allTags, values]);
  return (
    <TagsInput
      label="Press Enter to submit a tag"
      placeholder="Add tag"
      autoComplete="off"
      w="100%"
      data={data}
      value={values}
      searchValue={search}
      onSearchChange={setSearch}
      dropdownOpened={search.trim().length > 1}
      onChange={(next) => void changeTags(editedValues(next))}
      // Backspace in an empty field removes no keyword (with many images
      // selected it would take it from all of them at one key): a keyword
      // goes by its own remove control. Typed blanks are still deleted.
      onKeyDown={(e) => {
        if (e.key === "Backspace" && search.trim() === "") e.stopPropagation();
      }}
      data-testid="keyword-editor"
    />
  );
}

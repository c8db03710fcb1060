// The text filter's search fields (in four groups) and operations.
import type { TextFilterOperation } from "../state/types";

export const searchFieldGroups = [
  { group: "0", items: [{ value: "any", label: "Any Searchable Field" }] },
  { group: "a", items: [{ value: "filename", label: "Filename" }] },
  {
    group: "b",
    items: [
      { value: "title", label: "Title" },
      { value: "caption", label: "Caption" },
      { value: "keywords", label: "Keywords" },
    ],
  },
  {
    group: "c",
    items: [
      { value: "searchable_metadata", label: "Searchable Metadata" },
      { value: "searchable_iptc", label: "Searchable IPTC" },
      { value: "searchable_exif", label: "Searchable EXIF" },
    ],
  },
];

export const operations: { value: TextFilterOperation; label: string }[] = [
  { value: "contains", label: "Contains" },
  { value: "doesNotContain", label: "Does Not Contain" },
  { value: "equals", label: "Equals" },
  { value: "startsWith", label: "Starts With" },
  { value: "endsWith", label: "Ends With" },
];

export const FALLBACK_FIELD = "any";
export const FALLBACK_OPERATION: TextFilterOperation = "contains";
export const TEXT_WAIT_MS = 500;

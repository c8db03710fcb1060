// Four chained columns of catalog values with their image counts; a value
// chosen in one column narrows the image list and the columns after it.
import { Box, Flex, Grid, Select, Text } from "@mantine/core";
import { useQueries } from "@tanstack/react-query";
import { memo, useState } from "react";
import { useAppStore } from "../state/appStore";
import { get_column_values, keys } from "../state/client";
import type { ColumnValue, MetadataFilter } from "../state/types";
import { FALLBACK_COLUMN, columnList, defaultColumns } from "./columnList";
import classes from "./columns.module.css";

type Chain = (MetadataFilter | null | undefined)[];

// The rows of all folders that answered, joined in folder order.
export function columnRows(replies: (ColumnValue[] | undefined)[]): ColumnValue[] {
  return replies.flatMap((r) => r ?? []);
}

export function MetadataColumnBrowser() {
  const [columns, setColumns] = useState(defaultColumns);
  const paths = useAppStore((s) => s.selectedDirPaths);
  const chain = useAppStore((s) => s.filters.metadataFilters);
  const setColumn = (k: number, name: string | null) => setColumns((c) => c.map((old, i) => (i === k ? name || FALLBACK_COLUMN : old)));
  return (
    <Box
      p={8}
      style={{ borderTop: "1px solid var(--mantine-color-dark-4)", borderBottom: "1px solid var(--mantine-color-dark-4)" }}
      data-testid="column-browser"
    >
      <Grid columns={12}>
        {columns.map((column, k) => (
          <Grid.Col span={3} key={k}>
            <Column position={k} column={column} columns={columns} paths={paths} chain={chain} onColumnChange={setColumn} />
          </Grid.Col>
        ))}
      </Grid>
    </Box>
  );
}

interface ColumnProps {
  position: number;
  column: string;
  columns: string[];
  paths: string[];
  chain: Chain;
  onColumnChange(position: number, name: string | null): void;
}

const Column = memo(function Column({ position, column, columns, paths, chain, onColumnChange }: ColumnProps) {
  const replies = useQueries({
    queries: paths.map((path) => ({
      queryKey: keys.columnValues(path, column, chain, position),
      queryFn: () => get_column_values(path, column, chain, position),
    })),
  });
  const rows = columnRows(replies.map((r) => r.data));
  const total = rows.reduce((n, r) => n + r.count, 0);
  const chosen = chain[position];
  // A value row is marked only for a condition on this column: after the
  // position changes its column, the slot's old condition on the other
  // column stays in force but marks nothing here.
  const chosenHere = chosen && chosen.fieldName === column ? chosen : null;
  // The slot of a column is that of the first position showing it.
  const slot = columns.indexOf(column);
  const store = useAppStore.getState;
  return (
    <Flex direction="column" h={200} gap="xs" data-column={position}>
      <Select size="xs" data={columnList} value={column} onChange={(v) => onColumnChange(position, v)} aria-label={"Column " + (position + 1)} />
      <div className={classes["item-container"]}>
        <button type="button" data-active={!chosen || undefined} data-value-row="All" onClick={() => store().removeMetadataFilter(slot)}>
          <span>All</span>
          <Text span size="xs" c="dimmed" data-count>
            {total}
          </Text>
        </button>
        {rows.map((r, i) => (
          <button
            type="button"
            key={i}
            data-value-row={r.value === "" ? "Unknown" : r.value}
            data-active={(chosenHere && chosenHere.fieldValue === r.value) || undefined}
            onClick={() => store().updateMetadataFilter(slot, { fieldName: column, fieldValue: r.value })}
          >
            <span>{r.value === "" ? "Unknown" : r.value}</span>
            <Text span size="xs" c="dimmed" data-count>
              {r.count}
            </Text>
          </button>
        ))}
      </div>
    </Flex>
  );
});

-- Every file lookup (is this path in the catalog, was this source file
-- ingested before) goes from a library_file row to its image row, and
-- deleting a library_file row cascades to its image: both look image rows
-- up by library file id, which without this index scans the whole table.
CREATE INDEX IF NOT EXISTS image_library_file_id ON image (library_file_id);

-- Whether an image is embedded is asked once per image of every indexing
-- run, and deleting an image cascades to its rows: both look rows up by
-- image id.
CREATE INDEX IF NOT EXISTS image_embedding_image_id ON image_embedding (image_id);

CREATE TABLE IF NOT EXISTS image_embedding (
    id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
    image_id INTEGER,
    embedding TEXT,
    CONSTRAINT image_embedding_image_id_fk FOREIGN KEY (image_id) REFERENCES image (id) ON DELETE CASCADE
);

-- Fingerprints of indexed files and entity rows, compared by the staleness scans, and the
-- periods of those scans.
CREATE TABLE IF NOT EXISTS rag_indexed_files (
    absolute_path TEXT PRIMARY KEY,
    content_hash TEXT NOT NULL,
    mtime TIMESTAMPTZ NOT NULL,
    size BIGINT NOT NULL,
    last_indexed_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE TABLE IF NOT EXISTS rag_indexed_entity_rows (
    row_id UUID PRIMARY KEY,
    source_updated_at TIMESTAMPTZ NOT NULL,
    last_indexed_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

ALTER TABLE rag_embedding_settings
    ADD COLUMN IF NOT EXISTS staleness_scan_interval_files_secs INTEGER NOT NULL DEFAULT 600,
    ADD COLUMN IF NOT EXISTS staleness_scan_interval_entities_secs INTEGER NOT NULL DEFAULT 3600;

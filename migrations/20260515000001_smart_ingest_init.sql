-- Document conversion: the vision model settings (one row) and one lineage row per
-- produced Markdown file.
CREATE TABLE IF NOT EXISTS smart_ingest_settings (
    id INTEGER PRIMARY KEY DEFAULT 1 CHECK (id = 1),
    provider TEXT NOT NULL DEFAULT 'ollama',
    model TEXT,
    endpoint_url TEXT NOT NULL DEFAULT 'http://localhost:11434',
    api_key TEXT,
    staleness_scan_interval_seconds INTEGER NOT NULL DEFAULT 300,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

INSERT INTO smart_ingest_settings (id) VALUES (1) ON CONFLICT (id) DO NOTHING;

CREATE TABLE IF NOT EXISTS extracted_documents (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    source_path TEXT NOT NULL,
    extracted_path TEXT NOT NULL UNIQUE,
    model_used TEXT,
    provider_used TEXT,
    source_hash TEXT,
    content_hash TEXT,
    last_extraction_status TEXT NOT NULL DEFAULT 'pending',
    last_attempted_at TIMESTAMPTZ,
    attempt_count INTEGER NOT NULL DEFAULT 0,
    error_message TEXT,
    error_kind TEXT,
    page_count INTEGER,
    extracted_pages_count INTEGER NOT NULL DEFAULT 0,
    partial_extracted_path TEXT,
    locked_at TIMESTAMPTZ,
    reviewed_at TIMESTAMPTZ,
    extraction_process_id UUID,
    target_entity_type_id UUID,
    produced_entity_row_id UUID,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    CONSTRAINT extracted_documents_status_check CHECK (last_extraction_status IN (
        'pending', 'running', 'stopping', 'stopped', 'succeeded', 'failed', 'blocked_unsaved_edits',
        'source_missing', 'skipped_locked'))
);

CREATE INDEX IF NOT EXISTS extracted_documents_source_path_idx ON extracted_documents (source_path);
CREATE INDEX IF NOT EXISTS extracted_documents_status_idx ON extracted_documents (last_extraction_status);
CREATE INDEX IF NOT EXISTS extracted_documents_locked_idx ON extracted_documents (locked_at)
    WHERE locked_at IS NOT NULL;
CREATE INDEX IF NOT EXISTS extracted_documents_unreviewed_idx ON extracted_documents (created_at)
    WHERE reviewed_at IS NULL;

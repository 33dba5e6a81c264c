-- The ingestion queue, the embedding settings row and the enrolment of entity types and
-- folders. None of these tables belongs to a user or points into the entity tables.
CREATE TABLE IF NOT EXISTS rag_ingestion_jobs (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    job_kind TEXT NOT NULL,
    target_ref JSONB NOT NULL,
    status TEXT NOT NULL DEFAULT 'queued',
    attempts INTEGER NOT NULL DEFAULT 0,
    error TEXT,
    enqueued_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    started_at TIMESTAMPTZ,
    finished_at TIMESTAMPTZ,
    CONSTRAINT rag_ingestion_jobs_job_kind_check CHECK (job_kind IN (
        'embed_entity_row', 'embed_file', 'delete_chunks', 'backfill_entity_type', 'backfill_folder')),
    CONSTRAINT rag_ingestion_jobs_status_check CHECK (status IN ('queued', 'running', 'done', 'failed'))
);

CREATE INDEX IF NOT EXISTS rag_ingestion_jobs_status_idx ON rag_ingestion_jobs (status);

CREATE TABLE IF NOT EXISTS rag_embedding_settings (
    id INTEGER PRIMARY KEY DEFAULT 1,
    provider TEXT NOT NULL DEFAULT '',
    model TEXT NOT NULL DEFAULT '',
    endpoint_url TEXT NOT NULL DEFAULT '',
    api_key TEXT,
    output_dim INTEGER NOT NULL DEFAULT 1024,
    truncate_dim INTEGER,
    locked_at TIMESTAMPTZ,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    CONSTRAINT rag_embedding_settings_id_check CHECK (id = 1),
    CONSTRAINT rag_embedding_settings_provider_check CHECK (provider IN ('', 'ollama', 'openai_compatible'))
);

CREATE TRIGGER set_updated_at
    BEFORE UPDATE ON rag_embedding_settings
    FOR EACH ROW EXECUTE FUNCTION trigger_set_updated_at();

INSERT INTO rag_embedding_settings (id, provider, model, endpoint_url, output_dim, truncate_dim)
VALUES (1, 'ollama', 'qwen3-embedding:8b', 'http://127.0.0.1:11434', 1024, 1024)
ON CONFLICT (id) DO NOTHING;

CREATE TABLE IF NOT EXISTS rag_indexed_entity_types (
    entity_type_id UUID PRIMARY KEY,
    enabled_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE TABLE IF NOT EXISTS rag_indexed_folders (
    root_path TEXT PRIMARY KEY,
    recursive BOOLEAN NOT NULL DEFAULT true,
    include_glob TEXT,
    extensions TEXT[] NOT NULL DEFAULT ARRAY['md', 'mdx', 'markdown', 'txt'],
    enabled_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

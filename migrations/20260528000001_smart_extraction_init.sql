-- Extraction runs: a converted document or pasted text read by the user's model into rows of
-- one entity type, proposed as pending changes whose source is the run.
CREATE TABLE IF NOT EXISTS extraction_runs (
    run_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id UUID NOT NULL REFERENCES users (user_id) ON DELETE CASCADE,
    entity_type_id UUID NOT NULL REFERENCES custom_entity_types (entity_type_id) ON DELETE CASCADE,
    source_kind TEXT NOT NULL,
    -- The converted document read (its Markdown); none for pasted text, and none once the
    -- document's row is gone.
    document_id UUID REFERENCES extracted_documents (id) ON DELETE SET NULL,
    -- The pasted text; none for a document.
    source_text TEXT,
    source_label TEXT NOT NULL,
    source_chars BIGINT NOT NULL DEFAULT 0,
    instructions TEXT,
    status TEXT NOT NULL DEFAULT 'queued',
    stage TEXT,
    model TEXT,
    process_id UUID,
    passage_count INTEGER NOT NULL DEFAULT 0,
    passages_done INTEGER NOT NULL DEFAULT 0,
    rows_extracted INTEGER NOT NULL DEFAULT 0,
    rows_dropped INTEGER NOT NULL DEFAULT 0,
    members_dropped INTEGER NOT NULL DEFAULT 0,
    rows_unchanged INTEGER NOT NULL DEFAULT 0,
    creates_proposed INTEGER NOT NULL DEFAULT 0,
    updates_proposed INTEGER NOT NULL DEFAULT 0,
    warnings JSONB NOT NULL DEFAULT '[]'::jsonb,
    error TEXT,
    -- The run this one was started to replace (a rerun).
    replaces_run_id UUID REFERENCES extraction_runs (run_id) ON DELETE SET NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    started_at TIMESTAMPTZ,
    finished_at TIMESTAMPTZ,
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    CONSTRAINT extraction_runs_source_kind_check CHECK (source_kind IN ('document', 'paste')),
    CONSTRAINT extraction_runs_paste_text_check CHECK (source_kind <> 'paste' OR source_text IS NOT NULL),
    CONSTRAINT extraction_runs_status_check CHECK (status IN ('queued', 'running', 'succeeded', 'failed', 'cancelled')),
    CONSTRAINT extraction_runs_stage_check CHECK (stage IS NULL OR stage IN ('reading', 'extracting', 'matching', 'queuing'))
);

CREATE INDEX IF NOT EXISTS extraction_runs_user_created_idx ON extraction_runs (user_id, created_at DESC);
CREATE INDEX IF NOT EXISTS extraction_runs_type_idx ON extraction_runs (entity_type_id);
CREATE UNIQUE INDEX IF NOT EXISTS extraction_runs_replaces_idx ON extraction_runs (replaces_run_id)
    WHERE replaces_run_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS extraction_runs_unfinished_idx ON extraction_runs (status)
    WHERE status IN ('queued', 'running');

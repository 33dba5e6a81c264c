-- The queue of LLM and embedding workloads and the gate's single settings row.
-- Created in its final form; later versions that change these tables are no-ops.
CREATE TABLE IF NOT EXISTS processes (
    process_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id UUID NOT NULL,
    kind TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'queued',
    object_id UUID,
    label TEXT NOT NULL,
    priority INTEGER NOT NULL DEFAULT 10,
    model_type TEXT NOT NULL DEFAULT 'llm',
    model_name TEXT,
    enqueued_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    started_at TIMESTAMPTZ,
    stopped_at TIMESTAMPTZ,
    error TEXT,
    detail JSONB,
    CONSTRAINT processes_kind_check CHECK (kind IN ('conversation', 'workflow_run', 'transform', 'rag_indexing',
                                                    'smart_ingest', 'extract', 'spatial_indexing')),
    CONSTRAINT processes_status_check CHECK (status IN ('queued', 'running', 'paused', 'stopping', 'delegating',
                                                        'done', 'failed')),
    CONSTRAINT processes_model_type_check CHECK (model_type IN ('llm', 'embedding'))
);

CREATE INDEX IF NOT EXISTS processes_next_queued ON processes (priority, enqueued_at) WHERE status = 'queued';
CREATE INDEX IF NOT EXISTS processes_active_and_recent ON processes (user_id, stopped_at DESC NULLS LAST)
    WHERE status NOT IN ('done', 'failed') OR stopped_at IS NOT NULL;

CREATE TABLE IF NOT EXISTS process_gate_settings (
    id INTEGER PRIMARY KEY DEFAULT 1 CHECK (id = 1),
    concurrency_limit INTEGER NOT NULL DEFAULT 1 CHECK (concurrency_limit >= 1),
    priority_enabled BOOLEAN NOT NULL DEFAULT TRUE,
    history_ttl_minutes INTEGER NOT NULL DEFAULT 30 CHECK (history_ttl_minutes >= 1),
    default_row_concurrency JSONB NOT NULL DEFAULT '{"kind":"sequential"}'
);

INSERT INTO process_gate_settings DEFAULT VALUES ON CONFLICT (id) DO NOTHING;

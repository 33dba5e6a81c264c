-- The conversion job queue. The processes table already admits the kind 'smart_ingest'.
CREATE TABLE IF NOT EXISTS smart_ingest_jobs (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    target_ref JSONB NOT NULL,
    status TEXT NOT NULL DEFAULT 'queued',
    attempts INTEGER NOT NULL DEFAULT 0,
    max_attempts INTEGER NOT NULL DEFAULT 5,
    error TEXT,
    enqueued_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    started_at TIMESTAMPTZ,
    finished_at TIMESTAMPTZ,
    CONSTRAINT smart_ingest_jobs_status_check CHECK (status IN ('queued', 'running', 'succeeded', 'failed'))
);

CREATE INDEX IF NOT EXISTS smart_ingest_jobs_next_queued ON smart_ingest_jobs (enqueued_at)
    WHERE status = 'queued';
CREATE INDEX IF NOT EXISTS smart_ingest_jobs_finished ON smart_ingest_jobs (finished_at DESC)
    WHERE status IN ('succeeded', 'failed');

-- Jobs of a target the user moved to the top run first; the worker claims the highest
-- priority, oldest first.
ALTER TABLE rag_ingestion_jobs ADD COLUMN IF NOT EXISTS priority SMALLINT NOT NULL DEFAULT 0;

CREATE INDEX IF NOT EXISTS rag_ingestion_jobs_queue_idx ON rag_ingestion_jobs (priority DESC, enqueued_at ASC)
    WHERE status = 'queued';

-- A backfill job counts the child jobs it created and those that ended done.
ALTER TABLE rag_ingestion_jobs
    ADD COLUMN IF NOT EXISTS parent_job_id UUID REFERENCES rag_ingestion_jobs (id) ON DELETE SET NULL,
    ADD COLUMN IF NOT EXISTS total_count INTEGER,
    ADD COLUMN IF NOT EXISTS completed_count INTEGER NOT NULL DEFAULT 0;

CREATE INDEX IF NOT EXISTS rag_ingestion_jobs_parent_idx ON rag_ingestion_jobs (parent_job_id)
    WHERE parent_job_id IS NOT NULL;

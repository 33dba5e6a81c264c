-- Who queued a conversion job and who enrolled a folder (none: the installation's local user,
-- as for the rows stored before), and when a job that failed may run again: the worker takes
-- the oldest job that is due instead of waiting out a retry's pause itself.
ALTER TABLE smart_ingest_jobs ADD COLUMN IF NOT EXISTS user_id UUID;
ALTER TABLE smart_ingest_jobs ADD COLUMN IF NOT EXISTS run_after TIMESTAMPTZ;
ALTER TABLE smart_ingest_enrollments ADD COLUMN IF NOT EXISTS user_id UUID;

CREATE INDEX IF NOT EXISTS smart_ingest_jobs_output_path ON smart_ingest_jobs ((target_ref->>'output_path'))
    WHERE status IN ('queued', 'running');
CREATE INDEX IF NOT EXISTS extracted_documents_user_idx ON extracted_documents (user_id);

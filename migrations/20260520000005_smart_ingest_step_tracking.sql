-- The coarse milestone of a running video summary.
ALTER TABLE extracted_documents ADD COLUMN IF NOT EXISTS current_step TEXT;
ALTER TABLE extracted_documents ADD COLUMN IF NOT EXISTS step_started_at TIMESTAMPTZ;

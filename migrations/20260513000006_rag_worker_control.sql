-- The ingestion worker's pause switch.
ALTER TABLE rag_embedding_settings ADD COLUMN IF NOT EXISTS worker_paused BOOLEAN NOT NULL DEFAULT false;

-- A database starts with indexing paused until the user resumes it.
ALTER TABLE rag_embedding_settings ALTER COLUMN worker_paused SET DEFAULT true;
UPDATE rag_embedding_settings SET worker_paused = true WHERE id = 1;

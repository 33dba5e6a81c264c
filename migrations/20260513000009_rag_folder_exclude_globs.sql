-- Gitignore-style patterns, relative to an enrolled folder, of files to leave out.
ALTER TABLE rag_indexed_folders ADD COLUMN IF NOT EXISTS exclude_globs TEXT[] NOT NULL DEFAULT '{}';

-- Files a folder backfill decided not to index, with the reason.
CREATE TABLE IF NOT EXISTS rag_skipped_files (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    folder_path TEXT NOT NULL,
    file_path TEXT NOT NULL,
    skip_reason TEXT NOT NULL,
    skipped_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    CONSTRAINT rag_skipped_files_skip_reason_check CHECK (skip_reason IN (
        'unsupported_extension', 'binary', 'too_large', 'gitignored', 'read_error', 'excluded_by_glob',
        'sub_enrollment'))
);

CREATE INDEX IF NOT EXISTS rag_skipped_files_folder_idx ON rag_skipped_files (folder_path);

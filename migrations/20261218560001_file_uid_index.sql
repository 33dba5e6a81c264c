-- Per user, the file that carries each UID in its front matter, kept by the UID repair pass.
CREATE TABLE IF NOT EXISTS file_uid_index (
    user_id UUID NOT NULL REFERENCES users (user_id) ON DELETE CASCADE,
    uid TEXT NOT NULL,
    absolute_path TEXT NOT NULL,
    modified_at TIMESTAMPTZ NOT NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    UNIQUE (user_id, uid)
);

CREATE INDEX IF NOT EXISTS idx_file_uid_index_user ON file_uid_index (user_id);
CREATE INDEX IF NOT EXISTS idx_file_uid_index_path ON file_uid_index (user_id, absolute_path);

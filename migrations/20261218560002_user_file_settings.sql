-- The user's file settings: the front-matter keys that carry a file's UID, in priority order.
CREATE TABLE IF NOT EXISTS user_file_settings (
    user_id UUID PRIMARY KEY REFERENCES users (user_id) ON DELETE CASCADE,
    reference_metadata_keys TEXT[] NOT NULL DEFAULT ARRAY['uid']::TEXT[],
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

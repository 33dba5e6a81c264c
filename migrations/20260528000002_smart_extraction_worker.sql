-- What the runs' worker reads: each user's extraction settings, and the owner of a converted
-- document (none: the installation's local user, whom the conversion worker serves).
CREATE TABLE IF NOT EXISTS extraction_settings (
    user_id UUID PRIMARY KEY REFERENCES users (user_id) ON DELETE CASCADE,
    passage_chars INTEGER NOT NULL DEFAULT 12000,
    max_rows INTEGER NOT NULL DEFAULT 1000,
    idle_timeout_seconds INTEGER NOT NULL DEFAULT 120,
    instructions TEXT,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    CONSTRAINT extraction_settings_passage_chars_check CHECK (passage_chars BETWEEN 1000 AND 200000),
    CONSTRAINT extraction_settings_max_rows_check CHECK (max_rows BETWEEN 1 AND 10000),
    CONSTRAINT extraction_settings_idle_timeout_check CHECK (idle_timeout_seconds BETWEEN 1 AND 600)
);

ALTER TABLE extracted_documents ADD COLUMN IF NOT EXISTS user_id UUID;

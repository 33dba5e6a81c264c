-- Files a user marked as verified (ground truth), by canonical path.
CREATE TABLE IF NOT EXISTS file_verifications (
    user_id UUID NOT NULL REFERENCES users(user_id) ON DELETE CASCADE,
    canonical_path TEXT NOT NULL,
    verified_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    PRIMARY KEY (user_id, canonical_path)
);

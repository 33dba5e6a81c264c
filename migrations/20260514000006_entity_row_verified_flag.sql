-- Rows a user marked as verified (ground truth). Rows live in their type's own table or in
-- custom_entity_rows, so the mark carries no foreign key to either; deleting a row drops its mark.
CREATE TABLE IF NOT EXISTS entity_row_verifications (
    row_id UUID PRIMARY KEY,
    user_id UUID NOT NULL REFERENCES users(user_id) ON DELETE CASCADE,
    verified_at TIMESTAMPTZ NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS idx_entity_row_verifications_user ON entity_row_verifications (user_id);

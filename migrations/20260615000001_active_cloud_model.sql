-- The user's pinned cloud model, an entry of their model registry; deleting the entry
-- clears the pin.
ALTER TABLE users ADD COLUMN IF NOT EXISTS active_cloud_model_id UUID
    REFERENCES user_model_registry(id) ON DELETE SET NULL;

-- The remembered reading position: one row per user, view context and view.
-- Created here in its present form.

CREATE TABLE IF NOT EXISTS view_row_bookmarks (
    bookmark_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id UUID NOT NULL REFERENCES users (user_id) ON DELETE CASCADE,
    context_key TEXT NOT NULL,
    -- NULL: the default, unsaved table view of the context.
    view_id UUID REFERENCES saved_views (view_id) ON DELETE CASCADE,
    -- No foreign key: a type's rows may live in its own native table rather than in
    -- custom_entity_rows.
    row_id UUID NOT NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE UNIQUE INDEX IF NOT EXISTS idx_view_row_bookmarks_default
    ON view_row_bookmarks (user_id, context_key) WHERE view_id IS NULL;
CREATE UNIQUE INDEX IF NOT EXISTS idx_view_row_bookmarks_view
    ON view_row_bookmarks (user_id, view_id) WHERE view_id IS NOT NULL;

CREATE OR REPLACE TRIGGER set_updated_at
    BEFORE UPDATE ON view_row_bookmarks
    FOR EACH ROW EXECUTE FUNCTION trigger_set_updated_at();

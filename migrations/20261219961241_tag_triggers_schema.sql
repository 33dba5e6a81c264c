-- Tags written in Markdown notes bound to tag-triggered workflows, the tags a user chose to
-- ignore, and the recorded state of each tagged line that fired.

CREATE TABLE IF NOT EXISTS tag_workflow_bindings (
    binding_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id UUID NOT NULL REFERENCES users(user_id) ON DELETE CASCADE,
    tag TEXT NOT NULL CONSTRAINT tag_not_empty CHECK (length(tag) > 0),
    workflow_id UUID NOT NULL REFERENCES unified_workflows(workflow_id) ON DELETE CASCADE,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    deleted_at TIMESTAMPTZ
);

-- One active binding per user and tag; removed bindings stay as history and never conflict.
CREATE UNIQUE INDEX IF NOT EXISTS tag_workflow_bindings_user_tag_active_uq
    ON tag_workflow_bindings (user_id, tag) WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_tag_workflow_bindings_user
    ON tag_workflow_bindings (user_id) WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_tag_workflow_bindings_workflow
    ON tag_workflow_bindings (workflow_id) WHERE deleted_at IS NULL;

CREATE TABLE IF NOT EXISTS ignored_tags (
    user_id UUID NOT NULL REFERENCES users(user_id) ON DELETE CASCADE,
    tag TEXT NOT NULL CONSTRAINT tag_not_empty_ignored CHECK (length(tag) > 0),
    ignored_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    PRIMARY KEY (user_id, tag)
);

CREATE TABLE IF NOT EXISTS tag_match_state (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id UUID NOT NULL REFERENCES users(user_id) ON DELETE CASCADE,
    file_path TEXT NOT NULL,
    line_text_hash BYTEA NOT NULL,
    tag TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('pending_approval', 'approved', 'denied', 'errored', 'partial')),
    workflow_id UUID REFERENCES unified_workflows(workflow_id) ON DELETE SET NULL,
    last_run_id UUID,
    last_error TEXT,
    attempt_count INT NOT NULL DEFAULT 0,
    expected_change_count INT NOT NULL DEFAULT 0,
    approved_change_count INT NOT NULL DEFAULT 0,
    denied_change_count INT NOT NULL DEFAULT 0,
    last_attempted_at TIMESTAMPTZ,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    CONSTRAINT tag_not_empty_state CHECK (length(tag) > 0),
    CONSTRAINT change_counts_non_negative
        CHECK (expected_change_count >= 0 AND approved_change_count >= 0 AND denied_change_count >= 0),
    CONSTRAINT change_counts_within_expected
        CHECK (approved_change_count + denied_change_count <= expected_change_count),
    CONSTRAINT tag_match_state_last_run_fk
        FOREIGN KEY (last_run_id) REFERENCES unified_workflow_runs(run_id) ON DELETE SET NULL
);

CREATE UNIQUE INDEX IF NOT EXISTS tag_match_state_uq
    ON tag_match_state (user_id, file_path, line_text_hash, tag);
CREATE INDEX IF NOT EXISTS idx_tag_match_state_user_status ON tag_match_state (user_id, status);
CREATE INDEX IF NOT EXISTS idx_tag_match_state_user_tag ON tag_match_state (user_id, tag);

ALTER TABLE unified_workflow_runs
    ADD COLUMN IF NOT EXISTS tag_match_state_id UUID REFERENCES tag_match_state(id) ON DELETE SET NULL;
CREATE INDEX IF NOT EXISTS idx_unified_workflow_runs_tag_match
    ON unified_workflow_runs (tag_match_state_id) WHERE tag_match_state_id IS NOT NULL;

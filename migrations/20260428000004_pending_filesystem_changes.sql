-- File changes proposed by the agent, a template or a workflow, waiting for the user's
-- review. A change touches the disk only once approved.
CREATE TABLE IF NOT EXISTS pending_filesystem_changes (
    change_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id UUID NOT NULL REFERENCES users(user_id) ON DELETE CASCADE,
    path TEXT NOT NULL,
    op TEXT NOT NULL CHECK (op IN ('write', 'edit')),
    proposed_content TEXT,
    old_string TEXT,
    new_string TEXT,
    replace_all BOOLEAN NOT NULL DEFAULT FALSE,
    previous_content TEXT,
    previous_sha256 TEXT,
    creates_directories TEXT[] NOT NULL DEFAULT '{}',
    source_type TEXT NOT NULL CHECK (source_type IN ('agent', 'template', 'workflow')),
    source_id UUID,
    status TEXT NOT NULL DEFAULT 'pending'
        CHECK (status IN ('pending', 'approved', 'applied', 'failed', 'rejected', 'rolled_back')),
    rejection_reason TEXT,
    failure_reason TEXT,
    applied_at TIMESTAMPTZ,
    reviewed_by UUID REFERENCES users(user_id),
    reviewed_at TIMESTAMPTZ,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    CONSTRAINT write_requires_content CHECK (op <> 'write' OR proposed_content IS NOT NULL),
    CONSTRAINT edit_requires_old_string CHECK (op <> 'edit' OR old_string IS NOT NULL),
    CONSTRAINT write_no_edit_fields CHECK (op <> 'write' OR (old_string IS NULL AND new_string IS NULL)),
    CONSTRAINT edit_no_proposed_content CHECK (op <> 'edit' OR proposed_content IS NULL)
);

CREATE INDEX IF NOT EXISTS idx_pending_fs_changes_user_status ON pending_filesystem_changes (user_id, status);
CREATE INDEX IF NOT EXISTS idx_pending_fs_changes_user_created
    ON pending_filesystem_changes (user_id, created_at DESC);
-- One pending change per path, whoever proposed it: changes to one file are decided in order.
CREATE UNIQUE INDEX IF NOT EXISTS uq_pending_fs_changes_path_pending
    ON pending_filesystem_changes (path) WHERE status = 'pending';

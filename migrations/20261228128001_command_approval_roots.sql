-- A queued command keeps, from the moment it is queued, the roots it may write and the
-- identity of its working folder: approving it opens them again and refuses one that moved.
ALTER TABLE pending_command_approvals
    ADD COLUMN IF NOT EXISTS write_roots TEXT[],
    ADD COLUMN IF NOT EXISTS working_dir_device BIGINT,
    ADD COLUMN IF NOT EXISTS working_dir_inode BIGINT;

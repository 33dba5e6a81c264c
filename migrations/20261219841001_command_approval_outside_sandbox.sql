-- Whether an approved command ran outside the sandbox, as the user who approved it chose.
ALTER TABLE pending_command_approvals ADD COLUMN IF NOT EXISTS outside_sandbox BOOLEAN NOT NULL DEFAULT FALSE;

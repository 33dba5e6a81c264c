-- The agent's last read of each file, per user and canonical path: a line edit made from
-- older line numbers than an applied change of the file is refused until the file is read again.
CREATE TABLE IF NOT EXISTS agent_file_reads (
    user_id UUID NOT NULL REFERENCES users(user_id) ON DELETE CASCADE,
    path TEXT NOT NULL,
    read_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    PRIMARY KEY (user_id, path)
);

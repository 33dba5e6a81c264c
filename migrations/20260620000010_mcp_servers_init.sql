-- External MCP servers a user registers: a local program started as a child process
-- ("stdio", from command and args) or a remote endpoint ("sse", "http", at url). Names
-- need not be unique. Conversations and tool presets keep lists of these ids without a
-- foreign key.
CREATE TABLE IF NOT EXISTS mcp_servers (
    mcp_server_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id UUID NOT NULL REFERENCES users(user_id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    description TEXT,
    transport TEXT NOT NULL DEFAULT 'stdio' CHECK (transport IN ('stdio', 'sse', 'http')),
    url TEXT,
    command TEXT,
    args JSONB NOT NULL DEFAULT '[]'::jsonb,
    env JSONB NOT NULL DEFAULT '{}'::jsonb,
    enabled BOOLEAN NOT NULL DEFAULT true,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE INDEX IF NOT EXISTS idx_mcp_servers_user ON mcp_servers (user_id);

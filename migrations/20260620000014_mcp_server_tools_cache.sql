-- The tool list of a server's last successful discovery, one row per server, so that a
-- turn can offer the server's tools without connecting to it. A refresh replaces the row.
CREATE TABLE IF NOT EXISTS mcp_server_tools (
    mcp_server_id UUID PRIMARY KEY REFERENCES mcp_servers(mcp_server_id) ON DELETE CASCADE,
    user_id UUID NOT NULL REFERENCES users(user_id) ON DELETE CASCADE,
    tools JSONB NOT NULL DEFAULT '[]'::jsonb,
    fetched_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE INDEX IF NOT EXISTS idx_mcp_server_tools_user ON mcp_server_tools (user_id);

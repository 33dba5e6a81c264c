-- HTTP request headers of the remote transports (an Authorization header, for example).
ALTER TABLE mcp_servers ADD COLUMN IF NOT EXISTS headers JSONB NOT NULL DEFAULT '{}'::jsonb;

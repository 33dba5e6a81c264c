-- The private address ranges a user's live browser sessions may reach: one CIDR range (IPv4 or
-- IPv6, stored in its normal form) per entry, with an optional label. Replays never use them.

CREATE TABLE IF NOT EXISTS browser_egress_allowlist (
    entry_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id UUID NOT NULL,
    cidr TEXT NOT NULL CHECK (length(cidr) BETWEEN 1 AND 64),
    label TEXT CHECK (label IS NULL OR length(label) <= 200),
    created_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE INDEX IF NOT EXISTS idx_browser_egress_allowlist_user
    ON browser_egress_allowlist (user_id, created_at DESC);

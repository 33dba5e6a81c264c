-- Login identities for websites: a user name, a password and an optional TOTP secret,
-- kept together as one encrypted JSON object ({"username", "password", "totp_secret"}).
-- site_host is the host the identity belongs to (lower case, no scheme, port or path);
-- username_hint and has_totp are what lists show instead of the secret. A login with
-- require_approval waits for the user before the agent may use it.
CREATE TABLE IF NOT EXISTS login_credentials (
    credential_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id UUID NOT NULL REFERENCES users (user_id) ON DELETE CASCADE,
    label TEXT NOT NULL,
    site_host TEXT NOT NULL,
    encrypted_value BYTEA NOT NULL,
    nonce BYTEA NOT NULL,
    username_hint TEXT NOT NULL DEFAULT '',
    has_totp BOOLEAN NOT NULL DEFAULT false,
    require_approval BOOLEAN NOT NULL DEFAULT true,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    UNIQUE (user_id, site_host, label)
);

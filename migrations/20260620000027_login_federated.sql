-- Identity-provider accounts (a Google account and the like) and the sites a user signs
-- into through one of them. An account keeps its password and optional TOTP secret as
-- one encrypted JSON object ({"password", "totp_secret"}); its account name (the e-mail
-- address the provider knows) is shown in clear. A federated login names one account of
-- the same user (the pair key makes another user's account unreachable) and goes with it.
CREATE TABLE IF NOT EXISTS provider_accounts (
    account_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id UUID NOT NULL REFERENCES users (user_id) ON DELETE CASCADE,
    provider TEXT NOT NULL DEFAULT 'google',
    label TEXT NOT NULL,
    account_name TEXT NOT NULL,
    encrypted_value BYTEA NOT NULL,
    nonce BYTEA NOT NULL,
    has_totp BOOLEAN NOT NULL DEFAULT false,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    UNIQUE (user_id, label),
    UNIQUE (account_id, user_id)
);

CREATE TABLE IF NOT EXISTS federated_logins (
    federated_login_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id UUID NOT NULL REFERENCES users (user_id) ON DELETE CASCADE,
    provider_account_id UUID NOT NULL,
    site_host TEXT NOT NULL,
    label TEXT NOT NULL DEFAULT '',
    require_approval BOOLEAN NOT NULL DEFAULT true,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    FOREIGN KEY (provider_account_id, user_id) REFERENCES provider_accounts (account_id, user_id)
        ON DELETE CASCADE,
    UNIQUE (user_id, site_host, provider_account_id)
);

CREATE INDEX IF NOT EXISTS federated_logins_account_idx ON federated_logins (provider_account_id);

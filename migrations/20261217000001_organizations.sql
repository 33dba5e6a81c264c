-- Organisations served by this database and the people invited to them. A member row
-- gains its user account (user_id) when the deployment links the invitation to a user;
-- the organisation routes only admit callers whose account is linked.
CREATE TABLE IF NOT EXISTS organizations (
    org_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    slug TEXT NOT NULL UNIQUE,
    name TEXT NOT NULL,
    deployment TEXT NOT NULL,
    database_name TEXT,
    database_host TEXT,
    keycloak_realm TEXT,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE TABLE IF NOT EXISTS org_members (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    org_id UUID NOT NULL REFERENCES organizations(org_id) ON DELETE CASCADE,
    user_id UUID,
    email TEXT NOT NULL,
    role TEXT NOT NULL,
    invited_by UUID,
    invited_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    accepted_at TIMESTAMPTZ,
    CONSTRAINT org_members_org_id_email_key UNIQUE (org_id, email)
);

CREATE INDEX IF NOT EXISTS idx_org_members_org_invited ON org_members (org_id, invited_at);
CREATE UNIQUE INDEX IF NOT EXISTS idx_org_members_org_user ON org_members (org_id, user_id)
    WHERE user_id IS NOT NULL;

-- Browsing playbooks: advisory prose the agent wrote for one site (keyed by its registrable
-- domain) after a browsing task worked there, with the counts of its later uses. Saving the
-- same title for the same domain again reinforces the one row.
CREATE TABLE IF NOT EXISTS browsing_playbooks (
    playbook_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id UUID NOT NULL,
    domain TEXT NOT NULL,
    title TEXT NOT NULL,
    body TEXT NOT NULL,
    step_hints JSONB,
    success_count INTEGER NOT NULL DEFAULT 1,
    fail_count INTEGER NOT NULL DEFAULT 0,
    status TEXT NOT NULL DEFAULT 'active',
    last_validated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE UNIQUE INDEX IF NOT EXISTS uq_browsing_playbooks_user_domain_title
    ON browsing_playbooks (user_id, domain, title);
CREATE INDEX IF NOT EXISTS idx_browsing_playbooks_user_domain
    ON browsing_playbooks (user_id, domain, status);

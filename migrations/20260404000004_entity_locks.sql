-- Advisory edit locks on entity types: at most one per type, lapsing at locked_until. No foreign
-- keys: a lock names any type id and outlives a deleted type until it lapses and is purged.

CREATE TABLE IF NOT EXISTS entity_locks (
    lock_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    entity_type_id UUID NOT NULL UNIQUE,
    user_id UUID NOT NULL,
    locked_until TIMESTAMPTZ NOT NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE INDEX IF NOT EXISTS idx_entity_locks_entity_type ON entity_locks (entity_type_id);

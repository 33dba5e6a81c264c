-- The user's navigation pins: named groups (an empty group persists) and the pins in them, one
-- row per pin key and group.

CREATE TABLE IF NOT EXISTS nav_pin_groups (
    group_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id UUID NOT NULL REFERENCES users (user_id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    sort_order INT NOT NULL DEFAULT 0,
    collapsed BOOLEAN NOT NULL DEFAULT false,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    UNIQUE (user_id, name)
);

CREATE INDEX IF NOT EXISTS idx_nav_pin_groups_user ON nav_pin_groups (user_id, sort_order);

CREATE TABLE IF NOT EXISTS nav_pins (
    pin_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id UUID NOT NULL REFERENCES users (user_id) ON DELETE CASCADE,
    pin_key TEXT NOT NULL,
    label TEXT NOT NULL,
    href TEXT NOT NULL,
    group_id UUID NOT NULL REFERENCES nav_pin_groups (group_id) ON DELETE CASCADE,
    sort_order INT NOT NULL DEFAULT 0,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    UNIQUE (user_id, pin_key, group_id)
);

CREATE INDEX IF NOT EXISTS idx_nav_pins_user_group ON nav_pins (user_id, group_id, sort_order);

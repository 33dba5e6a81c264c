-- Reusable field types built on a base field kind, and the seven built-in system types.
-- Created here in its present form; later versions that only add to or change the table find
-- it complete.

CREATE TABLE IF NOT EXISTS custom_field_types (
    type_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    -- NULL for a system type, visible to every user.
    user_id UUID REFERENCES users (user_id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    description TEXT,
    base_type TEXT NOT NULL,
    validation_rules JSONB NOT NULL DEFAULT '{}'::jsonb,
    display_config JSONB NOT NULL DEFAULT '{}'::jsonb,
    is_system BOOLEAN NOT NULL DEFAULT false,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

-- Names are unique per user, and among the system types; a user type may share a system
-- type's name.
CREATE UNIQUE INDEX IF NOT EXISTS idx_custom_field_types_user_name
    ON custom_field_types (COALESCE(user_id, '00000000-0000-0000-0000-000000000000'::uuid), name);

CREATE OR REPLACE TRIGGER set_updated_at
    BEFORE UPDATE ON custom_field_types
    FOR EACH ROW EXECUTE FUNCTION trigger_set_updated_at();

INSERT INTO custom_field_types (user_id, name, description, base_type, validation_rules, display_config, is_system)
VALUES
    (NULL, 'IPv4 Address', 'Standard IPv4 address (e.g. 192.168.1.1)', 'text',
     '{"pattern": "^(\\d{1,3}\\.){3}\\d{1,3}$", "error_message": "Must be a valid IPv4 address", "transform": "trim"}',
     '{"monospace": true, "placeholder": "192.168.1.1", "format_hint": "X.X.X.X"}', true),
    (NULL, 'IPv6 Address', 'Standard IPv6 address', 'text',
     '{"pattern": "^([0-9a-fA-F]{1,4}:){7}[0-9a-fA-F]{1,4}$", "error_message": "Must be a valid IPv6 address", "transform": "trim"}',
     '{"monospace": true, "placeholder": "2001:0db8:85a3:0000:0000:8a2e:0370:7334"}', true),
    (NULL, 'MAC Address', 'Network MAC address (e.g. AA:BB:CC:DD:EE:FF)', 'text',
     '{"pattern": "^([0-9A-Fa-f]{2}:){5}[0-9A-Fa-f]{2}$", "error_message": "Must be a valid MAC address (AA:BB:CC:DD:EE:FF)", "transform": "uppercase"}',
     '{"monospace": true, "placeholder": "AA:BB:CC:DD:EE:FF", "format_hint": "XX:XX:XX:XX:XX:XX"}', true),
    (NULL, 'Hex Color', 'CSS hex color code (e.g. #FF0000)', 'text',
     '{"pattern": "^#[0-9A-Fa-f]{6}$", "error_message": "Must be a hex color code like #FF0000"}',
     '{"placeholder": "#000000", "format_hint": "#RRGGBB"}', true),
    (NULL, 'Duration (DD:HH:MM)', 'Time duration in days:hours:minutes format', 'text',
     '{"pattern": "^\\d+:\\d{2}:\\d{2}$", "error_message": "Must be in DD:HH:MM format"}',
     '{"placeholder": "00:00:00", "format_hint": "DD:HH:MM"}', true),
    (NULL, 'ISBN', 'International Standard Book Number (10 or 13 digits)', 'text',
     '{"pattern": "^(\\d{10}|\\d{13}|\\d{3}-\\d{1,5}-\\d{1,7}-\\d{1,7}-\\d{1})$", "error_message": "Must be a valid ISBN-10 or ISBN-13"}',
     '{"placeholder": "978-0-123456-78-9", "format_hint": "ISBN-10 or ISBN-13"}', true),
    (NULL, 'US Postal Code', 'US ZIP code (5 digits or ZIP+4)', 'text',
     '{"pattern": "^\\d{5}(-\\d{4})?$", "error_message": "Must be a US ZIP code (XXXXX or XXXXX-XXXX)"}',
     '{"placeholder": "90210", "format_hint": "XXXXX or XXXXX-XXXX"}', true)
ON CONFLICT DO NOTHING;

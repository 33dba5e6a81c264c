-- Saved spreadsheet mappings: which sheet of a workbook fills which entity type, how its header
-- columns map onto the type's fields, and the key fields that decide between updating a row and
-- creating one. A resync reads a new copy of the workbook under the same mapping. A mapping goes
-- with its type.
CREATE TABLE IF NOT EXISTS excel_workbook_mappings (
    mapping_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id UUID NOT NULL,
    entity_type_id UUID NOT NULL REFERENCES custom_entity_types (entity_type_id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    file_name TEXT NOT NULL,
    file_sha256 TEXT NOT NULL,
    sheet_name TEXT NOT NULL,
    column_mapping JSONB NOT NULL DEFAULT '[]'::jsonb,
    key_fields TEXT[],
    last_synced_at TIMESTAMPTZ,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    UNIQUE (entity_type_id, name)
);

CREATE INDEX IF NOT EXISTS excel_workbook_mappings_user_type_idx
    ON excel_workbook_mappings (user_id, entity_type_id);

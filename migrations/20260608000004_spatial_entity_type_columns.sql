-- The primary geo field and the validity window of an entity type. Both columns came with the
-- studio schema; restating them keeps older databases and this version list whole.

ALTER TABLE custom_entity_types ADD COLUMN IF NOT EXISTS primary_geo_field TEXT;
ALTER TABLE custom_entity_types ADD COLUMN IF NOT EXISTS validity_window JSONB;

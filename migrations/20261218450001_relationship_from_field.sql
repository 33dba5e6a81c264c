-- Whether a relationship stands for a reference field of its source type (made by the sync of
-- that type's fields) rather than created on its own. Only such relationships are removed when
-- the field goes; one created on its own stays, with its row links, until it is deleted.
ALTER TABLE custom_entity_relationships ADD COLUMN IF NOT EXISTS from_field BOOLEAN NOT NULL DEFAULT false;

-- Relationships named after a current reference field of their source type were made by the sync.
UPDATE custom_entity_relationships r SET from_field = true
FROM custom_entity_types t
WHERE t.entity_type_id = r.source_entity_type_id
  AND jsonb_typeof(t.field_definitions) = 'array'
  AND EXISTS (
    SELECT 1 FROM jsonb_array_elements(t.field_definitions) f
    WHERE jsonb_typeof(f) = 'object' AND f->>'name' = r.name
      AND f->>'reference_entity_type_id' IS NOT NULL);

-- Aggregates are filters only: their reducers come from the view settings.
ALTER TABLE entity_type_aggregates DROP CONSTRAINT IF EXISTS entity_type_aggregates_reducer_check;
ALTER TABLE entity_type_aggregates DROP COLUMN IF EXISTS reducer;
ALTER TABLE entity_type_aggregates DROP COLUMN IF EXISTS field_name;

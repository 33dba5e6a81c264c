-- Post-run outcome checks of a workflow, kept apart from the steps so that their configuration
-- never reaches the prompts a run builds from the steps.
CREATE TABLE IF NOT EXISTS workflow_validators (
    validator_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    workflow_id UUID NOT NULL REFERENCES unified_workflows (workflow_id) ON DELETE CASCADE,
    sort_order INT NOT NULL,
    kind TEXT NOT NULL CHECK (kind IN ('entity_field_equals', 'output_row_created')),
    config JSONB NOT NULL DEFAULT '{}'::jsonb,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE UNIQUE INDEX IF NOT EXISTS idx_workflow_validators_order ON workflow_validators (workflow_id, sort_order);

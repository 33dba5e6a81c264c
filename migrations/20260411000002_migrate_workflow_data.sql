-- Copies the older template chains (with their runs and step results) and the recorded agent
-- workflows into the unified tables under the same ids; the older tables stay in use. Steps of a
-- recorded workflow are numbered by their recorded position so that no two share one, and a
-- step type other than 'user_prompt' becomes 'tool_call'.

INSERT INTO unified_workflows (workflow_id, user_id, name, description, source_session_id, execution_mode,
                               created_at, updated_at)
SELECT workflow_id, user_id, name, description, derived_from_session_id, 'template_chain', created_at, updated_at
FROM workflows
ON CONFLICT (workflow_id) DO NOTHING;

INSERT INTO unified_workflow_steps (step_id, workflow_id, step_order, step_type, template_id, created_at)
SELECT step_id, workflow_id, step_order, 'template', template_id, created_at
FROM workflow_steps
ON CONFLICT (step_id) DO NOTHING;

INSERT INTO unified_workflow_runs (run_id, workflow_id, user_id, status, execution_mode, started_at, completed_at,
                                   error_message, created_at)
SELECT run_id, workflow_id, user_id, status, 'template_chain', started_at, completed_at, error_message, created_at
FROM workflow_runs
ON CONFLICT (run_id) DO NOTHING;

INSERT INTO unified_workflow_step_results (result_id, run_id, step_id, status, rows_created, error_message,
                                           created_at)
SELECT result_id, run_id, step_id, status, rows_created, error_message, created_at
FROM workflow_step_results
ON CONFLICT (result_id) DO NOTHING;

INSERT INTO unified_workflows (workflow_id, user_id, name, description, input_entity_type_ids,
                               output_entity_type_id, source_session_id, execution_mode, require_approval,
                               status, created_at, updated_at)
SELECT a.workflow_id, a.user_id, a.name, a.description,
       CASE WHEN a.input_entity_type_id IS NULL THEN '[]'::jsonb
            ELSE jsonb_build_array(a.input_entity_type_id::text) END,
       a.output_entity_type_id, a.source_session_id, 'agent', a.require_approval,
       CASE WHEN a.status = 'archived' THEN 'archived' ELSE 'active' END, a.created_at, a.updated_at
FROM agent_workflows a
WHERE NOT EXISTS (SELECT 1 FROM workflows w WHERE w.workflow_id = a.workflow_id)
ON CONFLICT (workflow_id) DO NOTHING;

INSERT INTO unified_workflow_steps (workflow_id, step_order, step_type, tool_name, tool_input, content, metadata)
SELECT a.workflow_id,
       row_number() OVER (PARTITION BY a.workflow_id
                          ORDER BY CASE WHEN jsonb_typeof(s.step -> 'step_order') = 'number'
                                        THEN (s.step ->> 'step_order')::numeric END NULLS LAST, s.position),
       CASE WHEN s.step ->> 'step_type' = 'user_prompt' THEN 'user_prompt' ELSE 'tool_call' END,
       s.step ->> 'tool_name',
       CASE WHEN jsonb_typeof(s.step -> 'tool_input') IN ('null') THEN NULL ELSE s.step -> 'tool_input' END,
       s.step ->> 'content',
       jsonb_strip_nulls(jsonb_build_object('tool_output_preview', s.step -> 'tool_output_preview',
                                            'duration_ms', s.step -> 'duration_ms'))
FROM agent_workflows a
CROSS JOIN LATERAL jsonb_array_elements(CASE WHEN jsonb_typeof(a.steps) = 'array' THEN a.steps
                                             ELSE '[]'::jsonb END) WITH ORDINALITY AS s(step, position)
WHERE NOT EXISTS (SELECT 1 FROM workflows w WHERE w.workflow_id = a.workflow_id)
  AND jsonb_typeof(s.step) = 'object'
  AND NOT EXISTS (SELECT 1 FROM unified_workflow_steps u WHERE u.workflow_id = a.workflow_id);

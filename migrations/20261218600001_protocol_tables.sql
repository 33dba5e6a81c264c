-- Protocols: typed question graphs a user owns (steps with prompts, one dependency per step,
-- slots, for-each steps over a child protocol), and their walks inside conversations.

CREATE TYPE protocol_type AS ENUM ('workflow', 'overlay', 'quick');
CREATE TYPE protocol_step_kind AS ENUM ('user_input', 'internal_reasoning', 'expected_output', 'for_each');
CREATE TYPE protocol_prompt_type AS ENUM ('free_text', 'yes_no', 'list', 'scale', 'score_matrix');
CREATE TYPE protocol_session_status AS ENUM ('in_progress', 'completed', 'abandoned');
CREATE TYPE protocol_response_source AS ENUM ('user', 'llm', 'system');

CREATE TABLE protocols (
    protocol_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id UUID NOT NULL REFERENCES users(user_id),
    name TEXT NOT NULL,
    description TEXT,
    protocol_type protocol_type NOT NULL DEFAULT 'workflow',
    category TEXT,
    variant_of_protocol_id UUID REFERENCES protocols(protocol_id),
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE INDEX idx_protocols_user_id ON protocols(user_id);

CREATE TRIGGER set_updated_at
    BEFORE UPDATE ON protocols
    FOR EACH ROW EXECUTE FUNCTION trigger_set_updated_at();

CREATE TABLE protocol_steps (
    step_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    protocol_id UUID NOT NULL REFERENCES protocols(protocol_id) ON DELETE CASCADE,
    step_name TEXT NOT NULL,
    step_description TEXT,
    sort_order INTEGER NOT NULL,
    is_optional BOOLEAN NOT NULL DEFAULT false,
    output_entity_hint TEXT,
    depends_on_step_id UUID REFERENCES protocol_steps(step_id),
    linked_protocol_id UUID REFERENCES protocols(protocol_id),
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    step_kind protocol_step_kind NOT NULL DEFAULT 'user_input',
    iter_source_slot TEXT,
    CONSTRAINT protocol_steps_foreach_fields_ck CHECK (
        (step_kind = 'for_each' AND iter_source_slot IS NOT NULL AND linked_protocol_id IS NOT NULL)
        OR step_kind <> 'for_each'
    )
);

CREATE INDEX idx_protocol_steps_protocol_id ON protocol_steps(protocol_id);

CREATE TABLE protocol_prompts (
    prompt_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    step_id UUID NOT NULL REFERENCES protocol_steps(step_id) ON DELETE CASCADE,
    prompt_text TEXT NOT NULL,
    prompt_type protocol_prompt_type NOT NULL DEFAULT 'free_text',
    rationale TEXT,
    sort_order INTEGER NOT NULL,
    is_optional BOOLEAN NOT NULL DEFAULT false,
    scale_min SMALLINT,
    scale_max SMALLINT,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    slot_name TEXT
);

CREATE INDEX idx_protocol_prompts_step_id ON protocol_prompts(step_id);

CREATE TABLE protocol_sessions (
    session_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    protocol_id UUID NOT NULL REFERENCES protocols(protocol_id),
    path_id UUID,
    user_id UUID NOT NULL REFERENCES users(user_id),
    current_step_id UUID REFERENCES protocol_steps(step_id),
    status protocol_session_status NOT NULL DEFAULT 'in_progress',
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    agent_session_id UUID REFERENCES agent_sessions(session_id) ON DELETE CASCADE,
    session_context JSONB NOT NULL DEFAULT '{}',
    loop_stack JSONB NOT NULL DEFAULT '[]',
    parent_session_id UUID REFERENCES protocol_sessions(session_id) ON DELETE CASCADE
);

CREATE INDEX idx_protocol_sessions_path_id ON protocol_sessions(path_id);
CREATE INDEX idx_protocol_sessions_user_id ON protocol_sessions(user_id);
CREATE INDEX idx_protocol_sessions_parent ON protocol_sessions(parent_session_id)
    WHERE parent_session_id IS NOT NULL;
-- At most one walk in progress per conversation; child sessions carry no conversation.
CREATE UNIQUE INDEX idx_protocol_sessions_active_per_agent ON protocol_sessions(agent_session_id)
    WHERE status = 'in_progress' AND agent_session_id IS NOT NULL;
CREATE INDEX idx_protocol_sessions_agent_session ON protocol_sessions(agent_session_id)
    WHERE agent_session_id IS NOT NULL;

CREATE TRIGGER set_updated_at
    BEFORE UPDATE ON protocol_sessions
    FOR EACH ROW EXECUTE FUNCTION trigger_set_updated_at();

CREATE TABLE protocol_session_responses (
    response_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    session_id UUID NOT NULL REFERENCES protocol_sessions(session_id) ON DELETE CASCADE,
    prompt_id UUID,
    response_content TEXT,
    response_source protocol_response_source NOT NULL DEFAULT 'user',
    is_skipped BOOLEAN NOT NULL DEFAULT false,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    is_stale BOOLEAN NOT NULL DEFAULT false,
    CONSTRAINT protocol_session_responses_prompt_id_fkey FOREIGN KEY (prompt_id)
        REFERENCES protocol_prompts(prompt_id) ON DELETE SET NULL,
    CONSTRAINT protocol_session_responses_session_prompt_key UNIQUE (session_id, prompt_id)
);

CREATE INDEX idx_protocol_session_responses_session_id ON protocol_session_responses(session_id);

-- Records of the web UI's ARC-AGI-3 play page: play sessions and their ordered
-- event log, from which the page replays a session after a refresh.
CREATE TABLE IF NOT EXISTS arc_sessions (
    id UUID PRIMARY KEY,
    user_id UUID NOT NULL,
    game_id TEXT NOT NULL,
    card_id TEXT NOT NULL,
    scorecard_url TEXT,
    status TEXT NOT NULL DEFAULT 'running',
    levels_completed BIGINT NOT NULL DEFAULT 0,
    win_levels BIGINT,
    total_steps INTEGER NOT NULL DEFAULT 0,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    finished_at TIMESTAMPTZ
);

CREATE INDEX IF NOT EXISTS arc_sessions_user_created_idx ON arc_sessions (user_id, created_at DESC);

CREATE TABLE IF NOT EXISTS arc_events (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    session_id UUID NOT NULL REFERENCES arc_sessions (id) ON DELETE CASCADE,
    seq INTEGER NOT NULL,
    kind TEXT NOT NULL,
    payload JSONB NOT NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    UNIQUE (session_id, seq)
);

CREATE INDEX IF NOT EXISTS arc_events_session_seq_idx ON arc_events (session_id, seq);

-- Blueprints: portable packages of entity types, relationships, saved views and prompt
-- templates; and the first two system blueprints.
-- The table is created here in its present form; later versions that only add to or change it
-- find it complete. System blueprints have no owner and are shared by every user.

CREATE TABLE IF NOT EXISTS orchestration_blueprints (
    blueprint_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id UUID REFERENCES users (user_id),
    name TEXT NOT NULL,
    description TEXT,
    icon TEXT,
    category TEXT,
    manifest JSONB NOT NULL,
    is_system BOOLEAN NOT NULL DEFAULT false,
    version TEXT NOT NULL DEFAULT '1.0',
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE INDEX IF NOT EXISTS idx_orch_blueprints_user ON orchestration_blueprints (user_id);
CREATE INDEX IF NOT EXISTS idx_orch_blueprints_system ON orchestration_blueprints (is_system) WHERE is_system = true;
CREATE INDEX IF NOT EXISTS idx_orch_blueprints_category ON orchestration_blueprints (category);

CREATE OR REPLACE TRIGGER set_updated_at
    BEFORE UPDATE ON orchestration_blueprints
    FOR EACH ROW EXECUTE FUNCTION trigger_set_updated_at();

-- Zarvo Methodology
INSERT INTO orchestration_blueprints (user_id, name, description, icon, category, manifest, is_system, version)
VALUES (NULL, 'Zarvo Methodology', 'Goal-driven planning: goals broken into paths, solutions, decisions and tasks, with results, feedback, principles, blockers, metrics and habits.', NULL, 'project-management',
$manifest${
  "name": "Zarvo Methodology",
  "description": "Goal-driven planning: goals broken into paths, solutions, decisions and tasks, with results, feedback, principles, blockers, metrics and habits.",
  "version": "2.0",
  "icon": "compass",
  "category": "project-management",
  "entity_types": [
    {
      "ref": "category",
      "name": "Category",
      "description": "Life or work areas that goals belong to",
      "field_definitions": [
        {"name": "name", "field_type": "text", "required": true},
        {"name": "description", "field_type": "rich_text", "required": false},
        {"name": "color", "field_type": "color", "required": false},
        {"name": "sort_order", "field_type": "integer", "required": false}
      ]
    },
    {
      "ref": "goal",
      "name": "Goal",
      "description": "An outcome worth pursuing, with a horizon and a measure of success",
      "field_definitions": [
        {"name": "title", "field_type": "text", "required": true},
        {"name": "description", "field_type": "rich_text", "required": false},
        {
          "name": "status",
          "field_type": "select",
          "required": false,
          "options": ["Idea", "Active", "On Hold", "Achieved", "Abandoned"]
        },
        {
          "name": "horizon",
          "field_type": "select",
          "required": false,
          "options": ["This Week", "This Month", "This Quarter", "This Year", "Long Term"]
        },
        {
          "name": "priority",
          "field_type": "select",
          "required": false,
          "options": ["Low", "Medium", "High", "Critical"]
        },
        {
          "name": "category",
          "field_type": "text",
          "reference_entity_type_ref": "category",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "name"
        },
        {"name": "target_date", "field_type": "date", "required": false},
        {
          "name": "success_criteria",
          "field_type": "rich_text",
          "required": false,
          "instruction": "How we will know the goal is achieved, stated so that it can be checked"
        },
        {
          "name": "progress",
          "field_type": "percentage",
          "required": false,
          "validation": {"min": 0.0, "max": 100.0}
        }
      ]
    },
    {
      "ref": "zarvo",
      "name": "Zarvo",
      "description": "A path toward a goal: one coherent way of getting there, compared with the alternatives",
      "field_definitions": [
        {"name": "name", "field_type": "text", "required": true},
        {
          "name": "goal",
          "field_type": "text",
          "reference_entity_type_ref": "goal",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "title"
        },
        {"name": "description", "field_type": "rich_text", "required": false},
        {
          "name": "status",
          "field_type": "select",
          "required": false,
          "options": ["Exploring", "Chosen", "In Progress", "Completed", "Dropped"]
        },
        {
          "name": "probability",
          "field_type": "percentage",
          "required": false,
          "validation": {"min": 0.0, "max": 100.0},
          "instruction": "Estimated chance that this path reaches the goal"
        },
        {
          "name": "difficulty",
          "field_type": "select",
          "required": false,
          "options": ["Easy", "Moderate", "Hard", "Very Hard"]
        },
        {"name": "priority_score", "field_type": "number", "required": false},
        {
          "name": "category",
          "field_type": "text",
          "reference_entity_type_ref": "category",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "name"
        }
      ]
    },
    {
      "ref": "solution",
      "name": "Solution",
      "description": "A concrete approach that advances a path",
      "field_definitions": [
        {"name": "title", "field_type": "text", "required": true},
        {
          "name": "zarvo",
          "field_type": "text",
          "reference_entity_type_ref": "zarvo",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "name"
        },
        {"name": "description", "field_type": "rich_text", "required": false},
        {
          "name": "status",
          "field_type": "select",
          "required": false,
          "options": ["Proposed", "Accepted", "Rejected", "Implemented"]
        },
        {"name": "pros", "field_type": "rich_text", "required": false},
        {"name": "cons", "field_type": "rich_text", "required": false},
        {"name": "effort", "field_type": "select", "required": false, "options": ["S", "M", "L", "XL"]}
      ]
    },
    {
      "ref": "decision",
      "name": "Decision",
      "description": "A choice made along the way, with its reasoning",
      "field_definitions": [
        {"name": "title", "field_type": "text", "required": true},
        {"name": "context", "field_type": "rich_text", "required": false},
        {"name": "decision", "field_type": "rich_text", "required": false},
        {"name": "rationale", "field_type": "rich_text", "required": false},
        {"name": "decided_on", "field_type": "date", "required": false},
        {
          "name": "status",
          "field_type": "select",
          "required": false,
          "options": ["Open", "Decided", "Revisited"]
        },
        {
          "name": "solution",
          "field_type": "text",
          "reference_entity_type_ref": "solution",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "title"
        },
        {
          "name": "goal",
          "field_type": "text",
          "reference_entity_type_ref": "goal",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "title"
        }
      ]
    },
    {
      "ref": "task",
      "name": "Task",
      "description": "A unit of work that moves a path forward",
      "field_definitions": [
        {"name": "title", "field_type": "text", "required": true},
        {"name": "description", "field_type": "rich_text", "required": false},
        {
          "name": "status",
          "field_type": "select",
          "required": false,
          "options": ["Backlog", "Todo", "In Progress", "Blocked", "Done"]
        },
        {
          "name": "priority",
          "field_type": "select",
          "required": false,
          "options": ["Low", "Medium", "High", "Critical"]
        },
        {
          "name": "zarvo",
          "field_type": "text",
          "reference_entity_type_ref": "zarvo",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "name"
        },
        {
          "name": "goal",
          "field_type": "text",
          "reference_entity_type_ref": "goal",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "title"
        },
        {"name": "scheduled_date", "field_type": "date", "required": false},
        {"name": "due_date", "field_type": "date", "required": false},
        {"name": "completed_at", "field_type": "datetime", "required": false},
        {"name": "estimate_hours", "field_type": "number", "required": false},
        {"name": "recurrence", "field_type": "rrule", "required": false},
        {"name": "priority_score", "field_type": "number", "required": false}
      ]
    },
    {
      "ref": "result",
      "name": "Result",
      "description": "What a task or path actually produced",
      "field_definitions": [
        {"name": "title", "field_type": "text", "required": true},
        {"name": "description", "field_type": "rich_text", "required": false},
        {
          "name": "task",
          "field_type": "text",
          "reference_entity_type_ref": "task",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "title"
        },
        {
          "name": "zarvo",
          "field_type": "text",
          "reference_entity_type_ref": "zarvo",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "name"
        },
        {
          "name": "outcome",
          "field_type": "select",
          "required": false,
          "options": ["Success", "Partial", "Failure"]
        },
        {"name": "achieved_on", "field_type": "date", "required": false},
        {"name": "evidence_url", "field_type": "url", "required": false}
      ]
    },
    {
      "ref": "feedback",
      "name": "Feedback",
      "description": "Structured feedback on a task or result",
      "field_definitions": [
        {"name": "summary", "field_type": "text", "required": true},
        {
          "name": "task",
          "field_type": "text",
          "reference_entity_type_ref": "task",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "title"
        },
        {
          "name": "result",
          "field_type": "text",
          "reference_entity_type_ref": "result",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "title"
        },
        {"name": "what_went_well", "field_type": "rich_text", "required": false},
        {"name": "what_to_improve", "field_type": "rich_text", "required": false},
        {"name": "rating", "field_type": "rating", "required": false, "validation": {"rating_max": 5}},
        {"name": "given_on", "field_type": "date", "required": false}
      ]
    },
    {
      "ref": "principle",
      "name": "Principle",
      "description": "A rule of thumb distilled from results and feedback",
      "field_definitions": [
        {"name": "statement", "field_type": "text", "required": true},
        {"name": "explanation", "field_type": "rich_text", "required": false},
        {
          "name": "category",
          "field_type": "select",
          "required": false,
          "options": ["Strategy", "Execution", "Focus", "Health", "Relationships", "Learning"]
        },
        {"name": "score", "field_type": "integer", "required": false, "validation": {"min": 0.0, "max": 10.0}},
        {
          "name": "source_feedback",
          "field_type": "text",
          "reference_entity_type_ref": "feedback",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "summary"
        }
      ]
    },
    {
      "ref": "blocker",
      "name": "Blocker",
      "description": "Something that stops progress, and how it was resolved",
      "field_definitions": [
        {"name": "title", "field_type": "text", "required": true},
        {"name": "description", "field_type": "rich_text", "required": false},
        {
          "name": "blocker_type",
          "field_type": "select",
          "required": false,
          "options": ["Dependency", "Resource", "Knowledge", "Decision", "External"]
        },
        {
          "name": "status",
          "field_type": "select",
          "required": false,
          "options": ["Open", "Mitigating", "Resolved"]
        },
        {
          "name": "task",
          "field_type": "text",
          "reference_entity_type_ref": "task",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "title"
        },
        {
          "name": "zarvo",
          "field_type": "text",
          "reference_entity_type_ref": "zarvo",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "name"
        },
        {"name": "resolution", "field_type": "rich_text", "required": false},
        {"name": "resolved_on", "field_type": "date", "required": false}
      ]
    },
    {
      "ref": "metric",
      "name": "Metric",
      "description": "A number tracked over time to measure a goal",
      "field_definitions": [
        {"name": "name", "field_type": "text", "required": true},
        {"name": "description", "field_type": "rich_text", "required": false},
        {"name": "unit", "field_type": "text", "required": false},
        {"name": "target_value", "field_type": "number", "required": false},
        {
          "name": "direction",
          "field_type": "select",
          "required": false,
          "options": ["Increase", "Decrease", "Maintain"]
        },
        {
          "name": "goal",
          "field_type": "text",
          "reference_entity_type_ref": "goal",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "title"
        },
        {
          "name": "frequency",
          "field_type": "select",
          "required": false,
          "options": ["Daily", "Weekly", "Monthly", "Quarterly"]
        }
      ]
    },
    {
      "ref": "metric_entry",
      "name": "Metric Entry",
      "description": "One measurement of a metric",
      "field_definitions": [
        {"name": "label", "field_type": "text", "required": true},
        {
          "name": "metric",
          "field_type": "text",
          "reference_entity_type_ref": "metric",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "name"
        },
        {"name": "value", "field_type": "number", "required": true},
        {"name": "recorded_on", "field_type": "date", "required": true},
        {"name": "note", "field_type": "text", "required": false}
      ]
    },
    {
      "ref": "habit",
      "name": "Habit",
      "description": "A recurring behaviour that supports a goal",
      "field_definitions": [
        {"name": "name", "field_type": "text", "required": true},
        {
          "name": "goal",
          "field_type": "text",
          "reference_entity_type_ref": "goal",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "title"
        },
        {
          "name": "frequency",
          "field_type": "select",
          "required": false,
          "options": ["Daily", "Weekdays", "Weekly", "Monthly"]
        },
        {"name": "recurrence", "field_type": "rrule", "required": false},
        {"name": "streak", "field_type": "integer", "required": false},
        {
          "name": "status",
          "field_type": "select",
          "required": false,
          "options": ["Building", "Established", "Paused"]
        },
        {"name": "cue", "field_type": "text", "required": false},
        {"name": "reward", "field_type": "text", "required": false}
      ]
    }
  ],
  "relationships": [],
  "saved_views": [
    {
      "entity_type_ref": "category",
      "name": "All Categories",
      "is_default": true,
      "config": {
        "viewMode": "table",
        "groupBy": null,
        "sortBy": "sort_order",
        "sortDir": "asc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "goal",
      "name": "Goals by Status",
      "is_default": true,
      "config": {
        "viewMode": "board",
        "groupBy": "status",
        "sortBy": "target_date",
        "sortDir": "asc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "zarvo",
      "name": "Paths by Status",
      "is_default": true,
      "config": {
        "viewMode": "board",
        "groupBy": "status",
        "sortBy": "priority_score",
        "sortDir": "desc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "solution",
      "name": "Solutions",
      "is_default": true,
      "config": {
        "viewMode": "table",
        "groupBy": "status",
        "sortBy": "created_at",
        "sortDir": "desc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "decision",
      "name": "Decision Log",
      "is_default": true,
      "config": {
        "viewMode": "table",
        "groupBy": null,
        "sortBy": "decided_on",
        "sortDir": "desc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "task",
      "name": "Task Board",
      "is_default": true,
      "config": {
        "viewMode": "board",
        "groupBy": "status",
        "sortBy": "priority_score",
        "sortDir": "desc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "task",
      "name": "Task Calendar",
      "is_default": false,
      "config": {
        "viewMode": "calendar",
        "groupBy": null,
        "sortBy": "scheduled_date",
        "sortDir": "asc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "result",
      "name": "Results",
      "is_default": true,
      "config": {
        "viewMode": "table",
        "groupBy": "outcome",
        "sortBy": "achieved_on",
        "sortDir": "desc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "feedback",
      "name": "Feedback",
      "is_default": true,
      "config": {
        "viewMode": "table",
        "groupBy": null,
        "sortBy": "given_on",
        "sortDir": "desc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "principle",
      "name": "Principles",
      "is_default": true,
      "config": {
        "viewMode": "table",
        "groupBy": "category",
        "sortBy": "score",
        "sortDir": "desc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "blocker",
      "name": "Blockers",
      "is_default": true,
      "config": {
        "viewMode": "board",
        "groupBy": "status",
        "sortBy": "created_at",
        "sortDir": "desc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "metric",
      "name": "Metrics",
      "is_default": true,
      "config": {
        "viewMode": "table",
        "groupBy": null,
        "sortBy": "name",
        "sortDir": "asc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "metric_entry",
      "name": "Metric Entries",
      "is_default": true,
      "config": {
        "viewMode": "table",
        "groupBy": null,
        "sortBy": "recorded_on",
        "sortDir": "desc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "habit",
      "name": "Habits",
      "is_default": true,
      "config": {
        "viewMode": "board",
        "groupBy": "status",
        "sortBy": "name",
        "sortDir": "asc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    }
  ],
  "templates": [
    {
      "name": "Break Down Goal into Tasks",
      "description": "Propose the next concrete task for a goal",
      "prompt_text": "You are planning work toward the goal \"{{Goal.title}}\".\nDescription: {{Goal.description}}\nSuccess criteria: {{Goal.success_criteria}}\nTarget date: {{Goal.target_date}}\n\nPropose the single most valuable next task: a clear, actionable title, a short description of what done looks like, a priority and an estimate in hours.",
      "input_entity_type_refs": ["goal"],
      "output_entity_type_ref": "task",
      "output_field_mappings": [{"field_name": "status", "mapping_type": "static", "value": "Todo"}]
    }
  ]
}$manifest$::jsonb,
true, '2.0');

-- Simple Task Tracker
INSERT INTO orchestration_blueprints (user_id, name, description, icon, category, manifest, is_system, version)
VALUES (NULL, 'Simple Task Tracker', 'A lightweight task list with the results each task produced.', NULL, 'project-management',
$manifest${
  "name": "Simple Task Tracker",
  "description": "A lightweight task list with the results each task produced.",
  "version": "1.0",
  "icon": null,
  "category": "project-management",
  "entity_types": [
    {
      "ref": "task",
      "name": "Task",
      "description": "Something to do",
      "field_definitions": [
        {"name": "title", "field_type": "text", "required": true},
        {"name": "description", "field_type": "rich_text", "required": false},
        {
          "name": "status",
          "field_type": "select",
          "required": false,
          "options": ["Todo", "In Progress", "Done"]
        },
        {"name": "priority", "field_type": "select", "required": false, "options": ["Low", "Medium", "High"]},
        {"name": "due_date", "field_type": "date", "required": false},
        {"name": "tags", "field_type": "tags", "required": false}
      ]
    },
    {
      "ref": "result",
      "name": "Result",
      "description": "What a task produced",
      "field_definitions": [
        {"name": "title", "field_type": "text", "required": true},
        {
          "name": "task",
          "field_type": "text",
          "reference_entity_type_ref": "task",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "title"
        },
        {"name": "description", "field_type": "rich_text", "required": false},
        {
          "name": "outcome",
          "field_type": "select",
          "required": false,
          "options": ["Success", "Partial", "Failure"]
        },
        {"name": "completed_on", "field_type": "date", "required": false}
      ]
    }
  ],
  "relationships": [],
  "saved_views": [
    {
      "entity_type_ref": "task",
      "name": "Task Board",
      "is_default": true,
      "config": {
        "viewMode": "board",
        "groupBy": "status",
        "sortBy": "due_date",
        "sortDir": "asc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "result",
      "name": "Results",
      "is_default": true,
      "config": {
        "viewMode": "table",
        "groupBy": "outcome",
        "sortBy": "completed_on",
        "sortDir": "desc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    }
  ],
  "templates": []
}$manifest$::jsonb,
true, '1.0');

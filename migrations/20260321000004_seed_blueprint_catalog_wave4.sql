-- System blueprints of the catalogue, fourth wave: marketing, OKRs, client work, issue tracking,
-- personal finance, competitive intelligence, courses and property management.
-- Each system blueprint is inserted only when no system blueprint of its name exists yet.
-- The manifests are in their present form (current field kinds, no icons), so the later
-- versions that upgrade or clean up seeded blueprints find nothing to change.

-- Content Calendar
INSERT INTO orchestration_blueprints (user_id, name, description, icon, category, manifest, is_system, version)
SELECT NULL, 'Content Calendar', 'Plan, schedule and measure marketing content across channels and campaigns.', NULL, 'marketing',
$manifest${
  "name": "Content Calendar",
  "description": "Plan, schedule and measure marketing content across channels and campaigns.",
  "version": "1.0",
  "icon": null,
  "category": "marketing",
  "entity_types": [
    {
      "ref": "content_piece",
      "name": "Content Piece",
      "description": "A piece of content to publish",
      "field_definitions": [
        {"name": "title", "field_type": "text", "required": true},
        {
          "name": "channel",
          "field_type": "select",
          "required": false,
          "options": ["Blog", "Newsletter", "LinkedIn", "X", "Instagram", "YouTube", "TikTok", "Podcast"]
        },
        {
          "name": "campaign",
          "field_type": "text",
          "reference_entity_type_ref": "campaign",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "name"
        },
        {"name": "publish_date", "field_type": "date", "required": false},
        {
          "name": "status",
          "field_type": "select",
          "required": false,
          "options": ["Idea", "Drafting", "In Review", "Scheduled", "Published"]
        },
        {"name": "author", "field_type": "text", "required": false},
        {
          "name": "format",
          "field_type": "select",
          "required": false,
          "options": ["Article", "Post", "Video", "Carousel", "Email", "Episode"]
        },
        {"name": "copy", "field_type": "rich_text", "required": false},
        {"name": "asset", "field_type": "file_url", "required": false}
      ]
    },
    {
      "ref": "campaign",
      "name": "Campaign",
      "description": "A coordinated marketing push",
      "field_definitions": [
        {"name": "name", "field_type": "text", "required": true},
        {"name": "goal", "field_type": "text", "required": false},
        {"name": "start_date", "field_type": "date", "required": false},
        {"name": "end_date", "field_type": "date", "required": false},
        {
          "name": "budget",
          "field_type": "currency",
          "required": false,
          "validation": {"currency_code": "USD", "precision": 14, "scale": 2}
        },
        {
          "name": "status",
          "field_type": "select",
          "required": false,
          "options": ["Planning", "Live", "Completed", "Cancelled"]
        },
        {"name": "audience", "field_type": "text", "required": false}
      ]
    },
    {
      "ref": "content_idea",
      "name": "Content Idea",
      "description": "An idea not yet scheduled",
      "field_definitions": [
        {"name": "title", "field_type": "text", "required": true},
        {"name": "pitch", "field_type": "rich_text", "required": false},
        {
          "name": "channel",
          "field_type": "select",
          "required": false,
          "options": ["Blog", "Newsletter", "LinkedIn", "X", "Instagram", "YouTube", "TikTok", "Podcast"]
        },
        {"name": "score", "field_type": "rating", "required": false, "validation": {"rating_max": 5}},
        {
          "name": "status",
          "field_type": "select",
          "required": false,
          "options": ["New", "Approved", "Rejected", "Used"]
        }
      ]
    },
    {
      "ref": "content_performance",
      "name": "Content Performance",
      "description": "How a published piece did",
      "field_definitions": [
        {"name": "label", "field_type": "text", "required": true},
        {
          "name": "content",
          "field_type": "text",
          "reference_entity_type_ref": "content_piece",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "title"
        },
        {"name": "measured_on", "field_type": "date", "required": false},
        {"name": "impressions", "field_type": "integer", "required": false},
        {"name": "clicks", "field_type": "integer", "required": false},
        {
          "name": "engagement_rate",
          "field_type": "percentage",
          "required": false,
          "validation": {"min": 0.0, "max": 100.0}
        },
        {"name": "conversions", "field_type": "integer", "required": false}
      ]
    }
  ],
  "relationships": [],
  "saved_views": [
    {
      "entity_type_ref": "content_piece",
      "name": "Editorial Calendar",
      "is_default": true,
      "config": {
        "viewMode": "calendar",
        "groupBy": null,
        "sortBy": "publish_date",
        "sortDir": "asc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "content_piece",
      "name": "Production Board",
      "is_default": false,
      "config": {
        "viewMode": "board",
        "groupBy": "status",
        "sortBy": "publish_date",
        "sortDir": "asc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": "channel"
      }
    },
    {
      "entity_type_ref": "campaign",
      "name": "Campaigns",
      "is_default": true,
      "config": {
        "viewMode": "board",
        "groupBy": "status",
        "sortBy": "start_date",
        "sortDir": "asc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "content_idea",
      "name": "Idea Backlog",
      "is_default": true,
      "config": {
        "viewMode": "board",
        "groupBy": "status",
        "sortBy": "score",
        "sortDir": "desc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "content_performance",
      "name": "Performance",
      "is_default": true,
      "config": {
        "viewMode": "table",
        "groupBy": null,
        "sortBy": "measured_on",
        "sortDir": "desc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "content_performance",
      "name": "Top Performers",
      "is_default": false,
      "config": {
        "viewMode": "table",
        "groupBy": null,
        "sortBy": "engagement_rate",
        "sortDir": "desc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    }
  ],
  "templates": [
    {
      "name": "Draft Content from Idea",
      "description": "Turn an approved idea into a content piece",
      "prompt_text": "Idea: {{Content Idea.title}} for {{Content Idea.channel}}.\nPitch: {{Content Idea.pitch}}\n\nDraft the content piece: a strong title, the best format for the channel and ready-to-edit copy.",
      "input_entity_type_refs": ["content_idea"],
      "output_entity_type_ref": "content_piece",
      "output_field_mappings": [{"field_name": "status", "mapping_type": "static", "value": "Drafting"}]
    },
    {
      "name": "Campaign Content Plan",
      "description": "Propose a content piece for a campaign",
      "prompt_text": "Campaign: {{Campaign.name}} with the goal \"{{Campaign.goal}}\" for {{Campaign.audience}}, running {{Campaign.start_date}} to {{Campaign.end_date}}.\n\nPropose the anchor content piece of this campaign: title, channel, format and copy.",
      "input_entity_type_refs": ["campaign"],
      "output_entity_type_ref": "content_piece",
      "output_field_mappings": [{"field_name": "status", "mapping_type": "static", "value": "Idea"}]
    }
  ]
}$manifest$::jsonb,
true, '1.0'
WHERE NOT EXISTS (
    SELECT 1 FROM orchestration_blueprints WHERE is_system AND name = 'Content Calendar'
);

-- OKR Tracker
INSERT INTO orchestration_blueprints (user_id, name, description, icon, category, manifest, is_system, version)
SELECT NULL, 'OKR Tracker', 'Objectives and key results with the initiatives behind them and regular check-ins.', NULL, 'strategy',
$manifest${
  "name": "OKR Tracker",
  "description": "Objectives and key results with the initiatives behind them and regular check-ins.",
  "version": "1.0",
  "icon": null,
  "category": "strategy",
  "entity_types": [
    {
      "ref": "objective",
      "name": "Objective",
      "description": "A qualitative goal for the period",
      "field_definitions": [
        {"name": "title", "field_type": "text", "required": true},
        {"name": "description", "field_type": "rich_text", "required": false},
        {"name": "quarter", "field_type": "select", "required": false, "options": ["Q1", "Q2", "Q3", "Q4"]},
        {"name": "year", "field_type": "integer", "required": false},
        {"name": "owner", "field_type": "text", "required": false},
        {
          "name": "level",
          "field_type": "select",
          "required": false,
          "options": ["Company", "Team", "Individual"]
        },
        {
          "name": "status",
          "field_type": "select",
          "required": false,
          "options": ["Draft", "Active", "Achieved", "Missed", "Dropped"]
        }
      ]
    },
    {
      "ref": "key_result",
      "name": "Key Result",
      "description": "A measurable result that shows progress on an objective",
      "field_definitions": [
        {"name": "title", "field_type": "text", "required": true},
        {
          "name": "objective",
          "field_type": "text",
          "reference_entity_type_ref": "objective",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "title"
        },
        {"name": "start_value", "field_type": "number", "required": false},
        {"name": "target_value", "field_type": "number", "required": false},
        {"name": "current_value", "field_type": "number", "required": false},
        {"name": "unit", "field_type": "text", "required": false},
        {
          "name": "confidence",
          "field_type": "percentage",
          "required": false,
          "validation": {"min": 0.0, "max": 100.0}
        },
        {
          "name": "status",
          "field_type": "select",
          "required": false,
          "options": ["On Track", "At Risk", "Off Track", "Done"]
        }
      ]
    },
    {
      "ref": "initiative",
      "name": "Initiative",
      "description": "Work expected to move a key result",
      "field_definitions": [
        {"name": "title", "field_type": "text", "required": true},
        {
          "name": "key_result",
          "field_type": "text",
          "reference_entity_type_ref": "key_result",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "title"
        },
        {"name": "owner", "field_type": "text", "required": false},
        {
          "name": "status",
          "field_type": "select",
          "required": false,
          "options": ["Planned", "In Progress", "Done", "Stopped"]
        },
        {"name": "due_date", "field_type": "date", "required": false},
        {"name": "description", "field_type": "rich_text", "required": false}
      ]
    },
    {
      "ref": "check_in",
      "name": "Check-In",
      "description": "A weekly update on a key result",
      "field_definitions": [
        {"name": "title", "field_type": "text", "required": true},
        {
          "name": "key_result",
          "field_type": "text",
          "reference_entity_type_ref": "key_result",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "title"
        },
        {"name": "date", "field_type": "date", "required": true},
        {"name": "value", "field_type": "number", "required": false},
        {
          "name": "confidence",
          "field_type": "percentage",
          "required": false,
          "validation": {"min": 0.0, "max": 100.0}
        },
        {"name": "notes", "field_type": "rich_text", "required": false}
      ]
    }
  ],
  "relationships": [],
  "saved_views": [
    {
      "entity_type_ref": "objective",
      "name": "Objectives",
      "is_default": true,
      "config": {
        "viewMode": "board",
        "groupBy": "status",
        "sortBy": "title",
        "sortDir": "asc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "key_result",
      "name": "Key Results",
      "is_default": true,
      "config": {
        "viewMode": "board",
        "groupBy": "status",
        "sortBy": "confidence",
        "sortDir": "asc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "key_result",
      "name": "Scorecard",
      "is_default": false,
      "config": {
        "viewMode": "table",
        "groupBy": null,
        "sortBy": "title",
        "sortDir": "asc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "initiative",
      "name": "Initiatives",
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
      "entity_type_ref": "check_in",
      "name": "Check-ins",
      "is_default": true,
      "config": {
        "viewMode": "table",
        "groupBy": null,
        "sortBy": "date",
        "sortDir": "desc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "check_in",
      "name": "Check-in Calendar",
      "is_default": false,
      "config": {
        "viewMode": "calendar",
        "groupBy": null,
        "sortBy": "date",
        "sortDir": "desc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    }
  ],
  "templates": [
    {
      "name": "Draft Key Results",
      "description": "Propose a key result for an objective",
      "prompt_text": "Objective: {{Objective.title}} ({{Objective.level}}, {{Objective.quarter}} {{Objective.year}}).\nDescription: {{Objective.description}}\n\nPropose one ambitious but measurable key result: a title with a number in it, the start and target values and the unit.",
      "input_entity_type_refs": ["objective"],
      "output_entity_type_ref": "key_result",
      "output_field_mappings": [{"field_name": "status", "mapping_type": "static", "value": "On Track"}]
    },
    {
      "name": "Suggest Initiative",
      "description": "Propose work to move a key result",
      "prompt_text": "Key result: {{Key Result.title}}, currently {{Key Result.current_value}} of {{Key Result.target_value}} {{Key Result.unit}}, confidence {{Key Result.confidence}}%.\n\nPropose the initiative most likely to close the gap, with a description and a due date.",
      "input_entity_type_refs": ["key_result"],
      "output_entity_type_ref": "initiative",
      "output_field_mappings": [{"field_name": "status", "mapping_type": "static", "value": "Planned"}]
    }
  ]
}$manifest$::jsonb,
true, '1.0'
WHERE NOT EXISTS (
    SELECT 1 FROM orchestration_blueprints WHERE is_system AND name = 'OKR Tracker'
);

-- Client Project Manager
INSERT INTO orchestration_blueprints (user_id, name, description, icon, category, manifest, is_system, version)
SELECT NULL, 'Client Project Manager', 'Clients, projects and deliverables, with time tracking and invoicing.', NULL, 'freelance',
$manifest${
  "name": "Client Project Manager",
  "description": "Clients, projects and deliverables, with time tracking and invoicing.",
  "version": "1.0",
  "icon": null,
  "category": "freelance",
  "entity_types": [
    {
      "ref": "client",
      "name": "Client",
      "description": "Someone you work for",
      "field_definitions": [
        {"name": "name", "field_type": "text", "required": true},
        {"name": "company", "field_type": "text", "required": false},
        {"name": "email", "field_type": "email", "required": false},
        {"name": "phone", "field_type": "phone", "required": false},
        {"name": "website", "field_type": "url", "required": false},
        {
          "name": "hourly_rate",
          "field_type": "currency",
          "required": false,
          "validation": {"currency_code": "USD", "precision": 14, "scale": 2}
        },
        {
          "name": "status",
          "field_type": "select",
          "required": false,
          "options": ["Lead", "Active", "Paused", "Former"]
        },
        {"name": "notes", "field_type": "rich_text", "required": false}
      ]
    },
    {
      "ref": "project",
      "name": "Project",
      "description": "A body of work for a client",
      "field_definitions": [
        {"name": "name", "field_type": "text", "required": true},
        {
          "name": "client",
          "field_type": "text",
          "reference_entity_type_ref": "client",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "name"
        },
        {
          "name": "status",
          "field_type": "select",
          "required": false,
          "options": ["Proposal", "Active", "On Hold", "Completed", "Cancelled"]
        },
        {"name": "start_date", "field_type": "date", "required": false},
        {"name": "deadline", "field_type": "date", "required": false},
        {
          "name": "budget",
          "field_type": "currency",
          "required": false,
          "validation": {"currency_code": "USD", "precision": 14, "scale": 2}
        },
        {
          "name": "billing",
          "field_type": "select",
          "required": false,
          "options": ["Hourly", "Fixed Price", "Retainer"]
        },
        {"name": "scope", "field_type": "rich_text", "required": false}
      ]
    },
    {
      "ref": "deliverable",
      "name": "Deliverable",
      "description": "Something the client receives",
      "field_definitions": [
        {"name": "title", "field_type": "text", "required": true},
        {
          "name": "project",
          "field_type": "text",
          "reference_entity_type_ref": "project",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "name"
        },
        {"name": "due_date", "field_type": "date", "required": false},
        {
          "name": "status",
          "field_type": "select",
          "required": false,
          "options": ["Not Started", "In Progress", "In Review", "Approved", "Delivered"]
        },
        {"name": "link", "field_type": "url", "required": false}
      ]
    },
    {
      "ref": "time_entry",
      "name": "Time Entry",
      "description": "Time spent on a project",
      "field_definitions": [
        {"name": "description", "field_type": "text", "required": true},
        {
          "name": "project",
          "field_type": "text",
          "reference_entity_type_ref": "project",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "name"
        },
        {"name": "date", "field_type": "date", "required": true},
        {"name": "hours", "field_type": "number", "required": true},
        {"name": "billable", "field_type": "boolean", "required": false},
        {"name": "invoiced", "field_type": "boolean", "required": false}
      ]
    },
    {
      "ref": "invoice",
      "name": "Invoice",
      "description": "A bill sent to a client",
      "field_definitions": [
        {"name": "number", "field_type": "text", "required": true},
        {
          "name": "client",
          "field_type": "text",
          "reference_entity_type_ref": "client",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "name"
        },
        {
          "name": "project",
          "field_type": "text",
          "reference_entity_type_ref": "project",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "name"
        },
        {"name": "issue_date", "field_type": "date", "required": false},
        {"name": "due_date", "field_type": "date", "required": false},
        {
          "name": "amount",
          "field_type": "currency",
          "required": false,
          "validation": {"currency_code": "USD", "precision": 14, "scale": 2}
        },
        {
          "name": "status",
          "field_type": "select",
          "required": false,
          "options": ["Draft", "Sent", "Paid", "Overdue", "Void"]
        },
        {"name": "pdf", "field_type": "file_url", "required": false}
      ]
    }
  ],
  "relationships": [],
  "saved_views": [
    {
      "entity_type_ref": "client",
      "name": "Clients",
      "is_default": true,
      "config": {
        "viewMode": "table",
        "groupBy": "status",
        "sortBy": "name",
        "sortDir": "asc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "project",
      "name": "Projects",
      "is_default": true,
      "config": {
        "viewMode": "board",
        "groupBy": "status",
        "sortBy": "deadline",
        "sortDir": "asc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "deliverable",
      "name": "Deliverables",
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
      "entity_type_ref": "deliverable",
      "name": "Due Dates",
      "is_default": false,
      "config": {
        "viewMode": "calendar",
        "groupBy": null,
        "sortBy": "due_date",
        "sortDir": "asc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "time_entry",
      "name": "Timesheet",
      "is_default": true,
      "config": {
        "viewMode": "table",
        "groupBy": "project",
        "sortBy": "date",
        "sortDir": "desc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "invoice",
      "name": "Invoices",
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
      "entity_type_ref": "invoice",
      "name": "Invoice Ledger",
      "is_default": false,
      "config": {
        "viewMode": "table",
        "groupBy": null,
        "sortBy": "issue_date",
        "sortDir": "desc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    }
  ],
  "templates": [
    {
      "name": "Plan Deliverables",
      "description": "Propose the first deliverable of a project",
      "prompt_text": "Project: {{Project.name}} ({{Project.billing}}), deadline {{Project.deadline}}, budget {{Project.budget}}.\nScope: {{Project.scope}}\n\nPropose the first deliverable the client should receive, with a title and a due date that leaves room before the deadline.",
      "input_entity_type_refs": ["project"],
      "output_entity_type_ref": "deliverable",
      "output_field_mappings": [{"field_name": "status", "mapping_type": "static", "value": "Not Started"}]
    },
    {
      "name": "Status Update Invoice Draft",
      "description": "Draft an invoice for a project",
      "prompt_text": "Project: {{Project.name}} ({{Project.billing}}), budget {{Project.budget}}, started {{Project.start_date}}.\n\nDraft the next invoice: an invoice number in the form INV-YYYY-NNN, issue and due dates (net 30) and the amount to bill for the work so far.",
      "input_entity_type_refs": ["project"],
      "output_entity_type_ref": "invoice",
      "output_field_mappings": [{"field_name": "status", "mapping_type": "static", "value": "Draft"}]
    }
  ]
}$manifest$::jsonb,
true, '1.0'
WHERE NOT EXISTS (
    SELECT 1 FROM orchestration_blueprints WHERE is_system AND name = 'Client Project Manager'
);

-- Bug & Issue Tracker
INSERT INTO orchestration_blueprints (user_id, name, description, icon, category, manifest, is_system, version)
SELECT NULL, 'Bug & Issue Tracker', 'Issues, releases and the discussion around them.', NULL, 'engineering',
$manifest${
  "name": "Bug & Issue Tracker",
  "description": "Issues, releases and the discussion around them.",
  "version": "1.0",
  "icon": null,
  "category": "engineering",
  "entity_types": [
    {
      "ref": "issue",
      "name": "Issue",
      "description": "A bug, feature or task",
      "field_definitions": [
        {"name": "title", "field_type": "text", "required": true},
        {
          "name": "key",
          "field_type": "auto_increment",
          "required": false,
          "validation": {"prefix": "ISS-", "pad_width": 4, "start_at": 1}
        },
        {
          "name": "issue_type",
          "field_type": "select",
          "required": false,
          "options": ["Bug", "Feature", "Improvement", "Task", "Chore"]
        },
        {
          "name": "status",
          "field_type": "select",
          "required": false,
          "options": ["Backlog", "Todo", "In Progress", "In Review", "Done", "Closed"]
        },
        {"name": "priority", "field_type": "select", "required": false, "options": ["P0", "P1", "P2", "P3"]},
        {"name": "assignee", "field_type": "text", "required": false},
        {"name": "reporter", "field_type": "text", "required": false},
        {
          "name": "release",
          "field_type": "text",
          "reference_entity_type_ref": "release",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "version"
        },
        {"name": "labels", "field_type": "tags", "required": false},
        {"name": "description", "field_type": "rich_text", "required": false},
        {"name": "estimate_points", "field_type": "integer", "required": false}
      ]
    },
    {
      "ref": "release",
      "name": "Release",
      "description": "A version shipped to users",
      "field_definitions": [
        {"name": "version", "field_type": "text", "required": true},
        {"name": "release_date", "field_type": "date", "required": false},
        {
          "name": "status",
          "field_type": "select",
          "required": false,
          "options": ["Planned", "In Progress", "Released", "Cancelled"]
        },
        {"name": "notes", "field_type": "rich_text", "required": false}
      ]
    },
    {
      "ref": "comment",
      "name": "Comment",
      "description": "A comment on an issue",
      "field_definitions": [
        {"name": "summary", "field_type": "text", "required": true},
        {
          "name": "issue",
          "field_type": "text",
          "reference_entity_type_ref": "issue",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "title"
        },
        {"name": "author", "field_type": "text", "required": false},
        {"name": "body", "field_type": "rich_text", "required": false},
        {"name": "posted_at", "field_type": "datetime", "required": false}
      ]
    }
  ],
  "relationships": [],
  "saved_views": [
    {
      "entity_type_ref": "issue",
      "name": "Issue Board",
      "is_default": true,
      "config": {
        "viewMode": "board",
        "groupBy": "status",
        "sortBy": "priority",
        "sortDir": "asc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": "issue_type"
      }
    },
    {
      "entity_type_ref": "issue",
      "name": "Backlog",
      "is_default": false,
      "config": {
        "viewMode": "table",
        "groupBy": "priority",
        "sortBy": "created_at",
        "sortDir": "desc",
        "hiddenColumns": ["description"],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "issue",
      "name": "Bugs",
      "is_default": false,
      "config": {
        "viewMode": "table",
        "groupBy": "issue_type",
        "sortBy": "priority",
        "sortDir": "asc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "release",
      "name": "Releases",
      "is_default": true,
      "config": {
        "viewMode": "board",
        "groupBy": "status",
        "sortBy": "release_date",
        "sortDir": "asc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "release",
      "name": "Release Calendar",
      "is_default": false,
      "config": {
        "viewMode": "calendar",
        "groupBy": null,
        "sortBy": "release_date",
        "sortDir": "asc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "comment",
      "name": "Comments",
      "is_default": true,
      "config": {
        "viewMode": "table",
        "groupBy": null,
        "sortBy": "posted_at",
        "sortDir": "desc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    }
  ],
  "templates": [
    {
      "name": "Refine Issue",
      "description": "Rewrite an issue so it is ready for work",
      "prompt_text": "Issue: {{Issue.title}} ({{Issue.issue_type}}, {{Issue.priority}}).\nDescription: {{Issue.description}}\n\nRewrite it to be ready for work: a precise title, a description with context, acceptance criteria and, for a bug, steps to reproduce; estimate it in points.",
      "input_entity_type_refs": ["issue"],
      "output_entity_type_ref": "issue",
      "output_field_mappings": [{"field_name": "status", "mapping_type": "static", "value": "Todo"}]
    },
    {
      "name": "Release Notes",
      "description": "Write release notes",
      "prompt_text": "Release {{Release.version}}, planned for {{Release.release_date}}.\nCurrent notes: {{Release.notes}}\n\nWrite user-facing release notes: highlights first, then improvements and fixes, in plain language.",
      "input_entity_type_refs": ["release"],
      "output_entity_type_ref": "release",
      "output_field_mappings": []
    }
  ]
}$manifest$::jsonb,
true, '1.0'
WHERE NOT EXISTS (
    SELECT 1 FROM orchestration_blueprints WHERE is_system AND name = 'Bug & Issue Tracker'
);

-- Personal Finance
INSERT INTO orchestration_blueprints (user_id, name, description, icon, category, manifest, is_system, version)
SELECT NULL, 'Personal Finance', 'Accounts, transactions, monthly budgets and savings goals.', NULL, 'personal',
$manifest${
  "name": "Personal Finance",
  "description": "Accounts, transactions, monthly budgets and savings goals.",
  "version": "1.0",
  "icon": null,
  "category": "personal",
  "entity_types": [
    {
      "ref": "account",
      "name": "Account",
      "description": "Where money is kept",
      "field_definitions": [
        {"name": "name", "field_type": "text", "required": true},
        {
          "name": "account_type",
          "field_type": "select",
          "required": false,
          "options": ["Checking", "Savings", "Credit Card", "Investment", "Cash"]
        },
        {"name": "institution", "field_type": "text", "required": false},
        {
          "name": "balance",
          "field_type": "currency",
          "required": false,
          "validation": {"currency_code": "USD", "precision": 14, "scale": 2}
        },
        {"name": "last_reconciled", "field_type": "date", "required": false}
      ]
    },
    {
      "ref": "transaction",
      "name": "Transaction",
      "description": "Money in or out",
      "field_definitions": [
        {"name": "description", "field_type": "text", "required": true},
        {
          "name": "account",
          "field_type": "text",
          "reference_entity_type_ref": "account",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "name"
        },
        {"name": "date", "field_type": "date", "required": true},
        {
          "name": "amount",
          "field_type": "currency",
          "required": true,
          "validation": {"currency_code": "USD", "precision": 14, "scale": 2}
        },
        {
          "name": "direction",
          "field_type": "select",
          "required": false,
          "options": ["Expense", "Income", "Transfer"]
        },
        {
          "name": "category",
          "field_type": "select",
          "required": false,
          "options": [
            "Salary",
            "Housing",
            "Groceries",
            "Dining",
            "Transport",
            "Utilities",
            "Health",
            "Fun",
            "Shopping",
            "Gifts",
            "Other"
          ]
        },
        {"name": "recurring", "field_type": "boolean", "required": false},
        {"name": "receipt", "field_type": "file_url", "required": false}
      ]
    },
    {
      "ref": "budget",
      "name": "Budget",
      "description": "A monthly limit for a category",
      "field_definitions": [
        {"name": "name", "field_type": "text", "required": true},
        {
          "name": "category",
          "field_type": "select",
          "required": false,
          "options": [
            "Housing",
            "Groceries",
            "Dining",
            "Transport",
            "Utilities",
            "Health",
            "Fun",
            "Shopping",
            "Gifts",
            "Other"
          ]
        },
        {"name": "month", "field_type": "date", "required": false},
        {
          "name": "limit",
          "field_type": "currency",
          "required": false,
          "validation": {"currency_code": "USD", "precision": 14, "scale": 2}
        },
        {
          "name": "spent",
          "field_type": "currency",
          "required": false,
          "validation": {"currency_code": "USD", "precision": 14, "scale": 2}
        },
        {
          "name": "status",
          "field_type": "select",
          "required": false,
          "options": ["Under", "Near Limit", "Over"]
        }
      ]
    },
    {
      "ref": "savings_goal",
      "name": "Savings Goal",
      "description": "Something you are saving for",
      "field_definitions": [
        {"name": "name", "field_type": "text", "required": true},
        {
          "name": "target_amount",
          "field_type": "currency",
          "required": false,
          "validation": {"currency_code": "USD", "precision": 14, "scale": 2}
        },
        {
          "name": "saved_amount",
          "field_type": "currency",
          "required": false,
          "validation": {"currency_code": "USD", "precision": 14, "scale": 2}
        },
        {"name": "target_date", "field_type": "date", "required": false},
        {
          "name": "monthly_contribution",
          "field_type": "currency",
          "required": false,
          "validation": {"currency_code": "USD", "precision": 14, "scale": 2}
        },
        {
          "name": "status",
          "field_type": "select",
          "required": false,
          "options": ["Saving", "Reached", "Paused"]
        }
      ]
    }
  ],
  "relationships": [],
  "saved_views": [
    {
      "entity_type_ref": "account",
      "name": "Accounts",
      "is_default": true,
      "config": {
        "viewMode": "table",
        "groupBy": "account_type",
        "sortBy": "name",
        "sortDir": "asc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "transaction",
      "name": "Transactions",
      "is_default": true,
      "config": {
        "viewMode": "table",
        "groupBy": "category",
        "sortBy": "date",
        "sortDir": "desc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "transaction",
      "name": "By Direction",
      "is_default": false,
      "config": {
        "viewMode": "board",
        "groupBy": "direction",
        "sortBy": "date",
        "sortDir": "desc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "transaction",
      "name": "Calendar",
      "is_default": false,
      "config": {
        "viewMode": "calendar",
        "groupBy": null,
        "sortBy": "date",
        "sortDir": "desc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "budget",
      "name": "Budgets",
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
    },
    {
      "entity_type_ref": "savings_goal",
      "name": "Savings Goals",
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
    }
  ],
  "templates": [
    {
      "name": "Categorize Transaction",
      "description": "Clean up and categorize a transaction",
      "prompt_text": "Transaction: \"{{Transaction.description}}\" of {{Transaction.amount}} on {{Transaction.date}}.\n\nGive it a clean, human description, decide whether it is an expense, income or a transfer, pick its category and say whether it looks recurring.",
      "input_entity_type_refs": ["transaction"],
      "output_entity_type_ref": "transaction",
      "output_field_mappings": []
    },
    {
      "name": "Savings Plan",
      "description": "Check a savings goal's monthly contribution",
      "prompt_text": "Savings goal: {{Savings Goal.name}}, {{Savings Goal.saved_amount}} saved of {{Savings Goal.target_amount}} by {{Savings Goal.target_date}}, contributing {{Savings Goal.monthly_contribution}} a month.\n\nWork out the monthly contribution needed to reach the goal on time and update the goal with it.",
      "input_entity_type_refs": ["savings_goal"],
      "output_entity_type_ref": "savings_goal",
      "output_field_mappings": []
    }
  ]
}$manifest$::jsonb,
true, '1.0'
WHERE NOT EXISTS (
    SELECT 1 FROM orchestration_blueprints WHERE is_system AND name = 'Personal Finance'
);

-- Competitive Intelligence
INSERT INTO orchestration_blueprints (user_id, name, description, icon, category, manifest, is_system, version)
SELECT NULL, 'Competitive Intelligence', 'Competitors and their products, the market moves they make and battle cards for sales.', NULL, 'strategy',
$manifest${
  "name": "Competitive Intelligence",
  "description": "Competitors and their products, the market moves they make and battle cards for sales.",
  "version": "1.0",
  "icon": null,
  "category": "strategy",
  "entity_types": [
    {
      "ref": "competitor",
      "name": "Competitor",
      "description": "A company you compete with",
      "field_definitions": [
        {"name": "name", "field_type": "text", "required": true},
        {"name": "website", "field_type": "url", "required": false},
        {
          "name": "tier",
          "field_type": "select",
          "required": false,
          "options": ["Primary", "Secondary", "Emerging"]
        },
        {"name": "positioning", "field_type": "rich_text", "required": false},
        {"name": "target_customers", "field_type": "text", "required": false},
        {
          "name": "funding",
          "field_type": "currency",
          "required": false,
          "validation": {"currency_code": "USD", "precision": 14, "scale": 2}
        },
        {"name": "employees", "field_type": "integer", "required": false},
        {"name": "threat_level", "field_type": "rating", "required": false, "validation": {"rating_max": 5}}
      ]
    },
    {
      "ref": "competitor_product",
      "name": "Competitor Product",
      "description": "A product a competitor sells",
      "field_definitions": [
        {"name": "name", "field_type": "text", "required": true},
        {
          "name": "competitor",
          "field_type": "text",
          "reference_entity_type_ref": "competitor",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "name"
        },
        {"name": "category", "field_type": "text", "required": false},
        {
          "name": "pricing_model",
          "field_type": "select",
          "required": false,
          "options": ["Free", "Freemium", "Per Seat", "Usage-based", "Enterprise"]
        },
        {
          "name": "starting_price",
          "field_type": "currency",
          "required": false,
          "validation": {"currency_code": "USD", "precision": 14, "scale": 2}
        },
        {"name": "key_features", "field_type": "rich_text", "required": false},
        {"name": "gaps_vs_us", "field_type": "rich_text", "required": false}
      ]
    },
    {
      "ref": "market_move",
      "name": "Market Move",
      "description": "Something a competitor did",
      "field_definitions": [
        {"name": "headline", "field_type": "text", "required": true},
        {
          "name": "competitor",
          "field_type": "text",
          "reference_entity_type_ref": "competitor",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "name"
        },
        {
          "name": "move_type",
          "field_type": "select",
          "required": false,
          "options": ["Launch", "Pricing Change", "Funding", "Acquisition", "Partnership", "Hire", "Campaign"]
        },
        {"name": "date", "field_type": "date", "required": false},
        {"name": "source_url", "field_type": "url", "required": false},
        {"name": "analysis", "field_type": "rich_text", "required": false},
        {"name": "impact", "field_type": "select", "required": false, "options": ["Low", "Medium", "High"]}
      ]
    },
    {
      "ref": "battle_card",
      "name": "Battle Card",
      "description": "How to win against a competitor",
      "field_definitions": [
        {"name": "title", "field_type": "text", "required": true},
        {
          "name": "competitor",
          "field_type": "text",
          "reference_entity_type_ref": "competitor",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "name"
        },
        {"name": "why_we_win", "field_type": "rich_text", "required": false},
        {"name": "objection_handling", "field_type": "rich_text", "required": false},
        {"name": "landmines", "field_type": "rich_text", "required": false},
        {
          "name": "status",
          "field_type": "select",
          "required": false,
          "options": ["Draft", "Published", "Outdated"]
        },
        {"name": "last_reviewed", "field_type": "date", "required": false}
      ]
    }
  ],
  "relationships": [],
  "saved_views": [
    {
      "entity_type_ref": "competitor",
      "name": "Competitors",
      "is_default": true,
      "config": {
        "viewMode": "board",
        "groupBy": "tier",
        "sortBy": "threat_level",
        "sortDir": "desc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "competitor",
      "name": "Landscape",
      "is_default": false,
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
      "entity_type_ref": "competitor_product",
      "name": "Products",
      "is_default": true,
      "config": {
        "viewMode": "table",
        "groupBy": "pricing_model",
        "sortBy": "name",
        "sortDir": "asc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "market_move",
      "name": "Market Moves",
      "is_default": true,
      "config": {
        "viewMode": "table",
        "groupBy": "move_type",
        "sortBy": "date",
        "sortDir": "desc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "market_move",
      "name": "By Impact",
      "is_default": false,
      "config": {
        "viewMode": "board",
        "groupBy": "impact",
        "sortBy": "date",
        "sortDir": "desc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "battle_card",
      "name": "Battle Cards",
      "is_default": true,
      "config": {
        "viewMode": "board",
        "groupBy": "status",
        "sortBy": "last_reviewed",
        "sortDir": "asc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "battle_card",
      "name": "Review Due",
      "is_default": false,
      "config": {
        "viewMode": "table",
        "groupBy": null,
        "sortBy": "last_reviewed",
        "sortDir": "asc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    }
  ],
  "templates": [
    {
      "name": "Build Battle Card",
      "description": "Draft a battle card for a competitor",
      "prompt_text": "Competitor: {{Competitor.name}} ({{Competitor.tier}}), positioning: {{Competitor.positioning}}\nTarget customers: {{Competitor.target_customers}}\n\nDraft a battle card: why we win, how to handle their strongest objections, and landmines to set in a deal.",
      "input_entity_type_refs": ["competitor"],
      "output_entity_type_ref": "battle_card",
      "output_field_mappings": [{"field_name": "status", "mapping_type": "static", "value": "Draft"}]
    },
    {
      "name": "Assess Market Move",
      "description": "Analyze a competitor's move",
      "prompt_text": "Market move: {{Market Move.headline}} ({{Market Move.move_type}}, {{Market Move.date}}).\n\nAnalyze it: what the competitor is trying to achieve, how it affects our customers and deals, and how big the impact is.",
      "input_entity_type_refs": ["market_move"],
      "output_entity_type_ref": "market_move",
      "output_field_mappings": []
    }
  ]
}$manifest$::jsonb,
true, '1.0'
WHERE NOT EXISTS (
    SELECT 1 FROM orchestration_blueprints WHERE is_system AND name = 'Competitive Intelligence'
);

-- Course & Learning Tracker
INSERT INTO orchestration_blueprints (user_id, name, description, icon, category, manifest, is_system, version)
SELECT NULL, 'Course & Learning Tracker', 'Courses you take, study sessions, notes and the skills they build.', NULL, 'education',
$manifest${
  "name": "Course & Learning Tracker",
  "description": "Courses you take, study sessions, notes and the skills they build.",
  "version": "1.0",
  "icon": null,
  "category": "education",
  "entity_types": [
    {
      "ref": "course",
      "name": "Course",
      "description": "A course or programme",
      "field_definitions": [
        {"name": "title", "field_type": "text", "required": true},
        {"name": "provider", "field_type": "text", "required": false},
        {"name": "url", "field_type": "url", "required": false},
        {
          "name": "skill",
          "field_type": "text",
          "reference_entity_type_ref": "skill",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "name"
        },
        {
          "name": "status",
          "field_type": "select",
          "required": false,
          "options": ["Wishlist", "Enrolled", "In Progress", "Completed", "Dropped"]
        },
        {
          "name": "progress",
          "field_type": "percentage",
          "required": false,
          "validation": {"min": 0.0, "max": 100.0}
        },
        {"name": "start_date", "field_type": "date", "required": false},
        {"name": "target_finish", "field_type": "date", "required": false},
        {
          "name": "cost",
          "field_type": "currency",
          "required": false,
          "validation": {"currency_code": "USD", "precision": 14, "scale": 2}
        },
        {"name": "certificate", "field_type": "file_url", "required": false}
      ]
    },
    {
      "ref": "study_session",
      "name": "Study Session",
      "description": "Time spent studying",
      "field_definitions": [
        {"name": "title", "field_type": "text", "required": true},
        {
          "name": "course",
          "field_type": "text",
          "reference_entity_type_ref": "course",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "title"
        },
        {"name": "date", "field_type": "date", "required": true},
        {"name": "duration", "field_type": "duration", "required": false},
        {"name": "focus", "field_type": "rating", "required": false, "validation": {"rating_max": 5}},
        {"name": "topics", "field_type": "tags", "required": false},
        {"name": "notes", "field_type": "text", "required": false}
      ]
    },
    {
      "ref": "learning_note",
      "name": "Learning Note",
      "description": "A note worth keeping",
      "field_definitions": [
        {"name": "title", "field_type": "text", "required": true},
        {
          "name": "course",
          "field_type": "text",
          "reference_entity_type_ref": "course",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "title"
        },
        {"name": "body", "field_type": "rich_text", "required": false},
        {"name": "key_terms", "field_type": "tags", "required": false},
        {
          "name": "review_status",
          "field_type": "select",
          "required": false,
          "options": ["New", "Reviewing", "Mastered"]
        },
        {"name": "next_review", "field_type": "date", "required": false}
      ]
    },
    {
      "ref": "skill",
      "name": "Skill",
      "description": "A skill the courses build",
      "field_definitions": [
        {"name": "name", "field_type": "text", "required": true},
        {"name": "category", "field_type": "text", "required": false},
        {
          "name": "level",
          "field_type": "select",
          "required": false,
          "options": ["Beginner", "Intermediate", "Advanced", "Expert"]
        },
        {
          "name": "target_level",
          "field_type": "select",
          "required": false,
          "options": ["Beginner", "Intermediate", "Advanced", "Expert"]
        },
        {"name": "evidence", "field_type": "rich_text", "required": false}
      ]
    }
  ],
  "relationships": [],
  "saved_views": [
    {
      "entity_type_ref": "course",
      "name": "Courses",
      "is_default": true,
      "config": {
        "viewMode": "board",
        "groupBy": "status",
        "sortBy": "target_finish",
        "sortDir": "asc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "course",
      "name": "Progress",
      "is_default": false,
      "config": {
        "viewMode": "table",
        "groupBy": null,
        "sortBy": "progress",
        "sortDir": "desc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "study_session",
      "name": "Study Log",
      "is_default": true,
      "config": {
        "viewMode": "table",
        "groupBy": "course",
        "sortBy": "date",
        "sortDir": "desc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "study_session",
      "name": "Study Calendar",
      "is_default": false,
      "config": {
        "viewMode": "calendar",
        "groupBy": null,
        "sortBy": "date",
        "sortDir": "desc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "learning_note",
      "name": "Notes",
      "is_default": true,
      "config": {
        "viewMode": "board",
        "groupBy": "review_status",
        "sortBy": "next_review",
        "sortDir": "asc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "learning_note",
      "name": "Review Schedule",
      "is_default": false,
      "config": {
        "viewMode": "calendar",
        "groupBy": null,
        "sortBy": "next_review",
        "sortDir": "asc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "skill",
      "name": "Skills",
      "is_default": true,
      "config": {
        "viewMode": "board",
        "groupBy": "level",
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
      "name": "Summarize Session into Note",
      "description": "Turn a study session into a note",
      "prompt_text": "Study session: {{Study Session.title}} on {{Study Session.date}}, topics {{Study Session.topics}}.\nNotes: {{Study Session.notes}}\n\nWrite a clean learning note: the main ideas in your own words, key terms and one question to review later.",
      "input_entity_type_refs": ["study_session"],
      "output_entity_type_ref": "learning_note",
      "output_field_mappings": [{"field_name": "review_status", "mapping_type": "static", "value": "New"}]
    },
    {
      "name": "Quiz Me",
      "description": "Write review questions for a note",
      "prompt_text": "Note: {{Learning Note.title}}\n{{Learning Note.body}}\n\nAppend five short review questions with answers that test the most important ideas of this note.",
      "input_entity_type_refs": ["learning_note"],
      "output_entity_type_ref": "learning_note",
      "output_field_mappings": [{"field_name": "review_status", "mapping_type": "static", "value": "Reviewing"}]
    }
  ]
}$manifest$::jsonb,
true, '1.0'
WHERE NOT EXISTS (
    SELECT 1 FROM orchestration_blueprints WHERE is_system AND name = 'Course & Learning Tracker'
);

-- Property Manager
INSERT INTO orchestration_blueprints (user_id, name, description, icon, category, manifest, is_system, version)
SELECT NULL, 'Property Manager', 'Properties, tenants and leases, maintenance requests and rent payments.', NULL, 'real-estate',
$manifest${
  "name": "Property Manager",
  "description": "Properties, tenants and leases, maintenance requests and rent payments.",
  "version": "1.0",
  "icon": null,
  "category": "real-estate",
  "entity_types": [
    {
      "ref": "property",
      "name": "Property",
      "description": "A property or unit",
      "field_definitions": [
        {"name": "name", "field_type": "text", "required": true},
        {"name": "address", "field_type": "text", "required": false},
        {"name": "location", "field_type": "geo_point", "required": false},
        {
          "name": "property_type",
          "field_type": "select",
          "required": false,
          "options": ["Apartment", "House", "Condo", "Townhouse", "Commercial", "Parking"]
        },
        {"name": "bedrooms", "field_type": "integer", "required": false},
        {"name": "bathrooms", "field_type": "number", "required": false},
        {"name": "area_sqft", "field_type": "number", "required": false},
        {
          "name": "monthly_rent",
          "field_type": "currency",
          "required": false,
          "validation": {"currency_code": "USD", "precision": 14, "scale": 2}
        },
        {
          "name": "status",
          "field_type": "select",
          "required": false,
          "options": ["Occupied", "Vacant", "Under Renovation", "Listed"]
        },
        {"name": "photo", "field_type": "image_url", "required": false}
      ]
    },
    {
      "ref": "tenant",
      "name": "Tenant",
      "description": "A person renting a property",
      "field_definitions": [
        {"name": "name", "field_type": "text", "required": true},
        {"name": "email", "field_type": "email", "required": false},
        {"name": "phone", "field_type": "phone", "required": false},
        {
          "name": "property",
          "field_type": "text",
          "reference_entity_type_ref": "property",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "name"
        },
        {"name": "move_in", "field_type": "date", "required": false},
        {
          "name": "status",
          "field_type": "select",
          "required": false,
          "options": ["Applicant", "Current", "Former"]
        },
        {"name": "emergency_contact", "field_type": "text", "required": false}
      ]
    },
    {
      "ref": "lease",
      "name": "Lease",
      "description": "A rental agreement",
      "field_definitions": [
        {"name": "title", "field_type": "text", "required": true},
        {
          "name": "property",
          "field_type": "text",
          "reference_entity_type_ref": "property",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "name"
        },
        {
          "name": "tenant",
          "field_type": "text",
          "reference_entity_type_ref": "tenant",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "name"
        },
        {"name": "start_date", "field_type": "date", "required": false},
        {"name": "end_date", "field_type": "date", "required": false},
        {
          "name": "monthly_rent",
          "field_type": "currency",
          "required": false,
          "validation": {"currency_code": "USD", "precision": 14, "scale": 2}
        },
        {
          "name": "deposit",
          "field_type": "currency",
          "required": false,
          "validation": {"currency_code": "USD", "precision": 14, "scale": 2}
        },
        {
          "name": "status",
          "field_type": "select",
          "required": false,
          "options": ["Draft", "Active", "Ending Soon", "Ended", "Renewed"]
        },
        {"name": "document", "field_type": "file_url", "required": false}
      ]
    },
    {
      "ref": "maintenance_request",
      "name": "Maintenance Request",
      "description": "A repair or upkeep job",
      "field_definitions": [
        {"name": "title", "field_type": "text", "required": true},
        {
          "name": "property",
          "field_type": "text",
          "reference_entity_type_ref": "property",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "name"
        },
        {
          "name": "reported_by",
          "field_type": "text",
          "reference_entity_type_ref": "tenant",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "name"
        },
        {"name": "description", "field_type": "rich_text", "required": false},
        {
          "name": "category",
          "field_type": "select",
          "required": false,
          "options": ["Plumbing", "Electrical", "Appliance", "HVAC", "Structural", "Pest", "Other"]
        },
        {
          "name": "urgency",
          "field_type": "select",
          "required": false,
          "options": ["Low", "Medium", "High", "Emergency"]
        },
        {
          "name": "status",
          "field_type": "select",
          "required": false,
          "options": ["New", "Scheduled", "In Progress", "Resolved"]
        },
        {"name": "reported_on", "field_type": "date", "required": false},
        {
          "name": "cost",
          "field_type": "currency",
          "required": false,
          "validation": {"currency_code": "USD", "precision": 14, "scale": 2}
        }
      ]
    },
    {
      "ref": "payment",
      "name": "Payment",
      "description": "A rent or fee payment",
      "field_definitions": [
        {"name": "label", "field_type": "text", "required": true},
        {
          "name": "lease",
          "field_type": "text",
          "reference_entity_type_ref": "lease",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "title"
        },
        {
          "name": "tenant",
          "field_type": "text",
          "reference_entity_type_ref": "tenant",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "name"
        },
        {"name": "due_date", "field_type": "date", "required": false},
        {"name": "paid_on", "field_type": "date", "required": false},
        {
          "name": "amount",
          "field_type": "currency",
          "required": false,
          "validation": {"currency_code": "USD", "precision": 14, "scale": 2}
        },
        {
          "name": "payment_type",
          "field_type": "select",
          "required": false,
          "options": ["Rent", "Deposit", "Late Fee", "Utilities", "Other"]
        },
        {
          "name": "status",
          "field_type": "select",
          "required": false,
          "options": ["Due", "Paid", "Late", "Partial"]
        }
      ]
    }
  ],
  "relationships": [],
  "saved_views": [
    {
      "entity_type_ref": "property",
      "name": "Properties",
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
    },
    {
      "entity_type_ref": "property",
      "name": "Portfolio",
      "is_default": false,
      "config": {
        "viewMode": "table",
        "groupBy": "property_type",
        "sortBy": "monthly_rent",
        "sortDir": "desc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "tenant",
      "name": "Tenants",
      "is_default": true,
      "config": {
        "viewMode": "table",
        "groupBy": "status",
        "sortBy": "name",
        "sortDir": "asc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "lease",
      "name": "Leases",
      "is_default": true,
      "config": {
        "viewMode": "board",
        "groupBy": "status",
        "sortBy": "end_date",
        "sortDir": "asc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "lease",
      "name": "Lease Expiries",
      "is_default": false,
      "config": {
        "viewMode": "calendar",
        "groupBy": null,
        "sortBy": "end_date",
        "sortDir": "asc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "maintenance_request",
      "name": "Maintenance Board",
      "is_default": true,
      "config": {
        "viewMode": "board",
        "groupBy": "status",
        "sortBy": "reported_on",
        "sortDir": "desc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "maintenance_request",
      "name": "By Urgency",
      "is_default": false,
      "config": {
        "viewMode": "table",
        "groupBy": "urgency",
        "sortBy": "reported_on",
        "sortDir": "desc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "payment",
      "name": "Rent Roll",
      "is_default": true,
      "config": {
        "viewMode": "table",
        "groupBy": "status",
        "sortBy": "due_date",
        "sortDir": "desc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "payment",
      "name": "Payment Calendar",
      "is_default": false,
      "config": {
        "viewMode": "calendar",
        "groupBy": null,
        "sortBy": "due_date",
        "sortDir": "asc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    }
  ],
  "templates": [
    {
      "name": "Triage Maintenance Request",
      "description": "Assess a maintenance request",
      "prompt_text": "Maintenance request: {{Maintenance Request.title}}\nDescription: {{Maintenance Request.description}}\nReported on {{Maintenance Request.reported_on}}.\n\nTriage it: choose the category and urgency, describe the likely cause and the next step, and estimate the cost.",
      "input_entity_type_refs": ["maintenance_request"],
      "output_entity_type_ref": "maintenance_request",
      "output_field_mappings": [{"field_name": "status", "mapping_type": "static", "value": "New"}]
    },
    {
      "name": "Lease Renewal Draft",
      "description": "Draft the renewal of a lease",
      "prompt_text": "Lease: {{Lease.title}} from {{Lease.start_date}} to {{Lease.end_date}} at {{Lease.monthly_rent}} a month.\n\nDraft the renewal lease: a title, new start and end dates of one year, and a fair monthly rent for the market.",
      "input_entity_type_refs": ["lease"],
      "output_entity_type_ref": "lease",
      "output_field_mappings": [{"field_name": "status", "mapping_type": "static", "value": "Draft"}]
    }
  ]
}$manifest$::jsonb,
true, '1.0'
WHERE NOT EXISTS (
    SELECT 1 FROM orchestration_blueprints WHERE is_system AND name = 'Property Manager'
);

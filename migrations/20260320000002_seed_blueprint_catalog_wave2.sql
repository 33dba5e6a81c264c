-- System blueprints of the catalogue, second wave: hiring, content, finance, learning, home,
-- meetings, QA, cooking, travel and job search.
-- Each system blueprint is inserted only when no system blueprint of its name exists yet.
-- The manifests are in their present form (current field kinds, no icons), so the later
-- versions that upgrade or clean up seeded blueprints find nothing to change.

-- Recruitment Pipeline
INSERT INTO orchestration_blueprints (user_id, name, description, icon, category, manifest, is_system, version)
SELECT NULL, 'Recruitment Pipeline', 'Open roles, candidates moving through stages, interviews and structured evaluations.', NULL, 'hr',
$manifest${
  "name": "Recruitment Pipeline",
  "description": "Open roles, candidates moving through stages, interviews and structured evaluations.",
  "version": "1.0",
  "icon": null,
  "category": "hr",
  "entity_types": [
    {
      "ref": "role",
      "name": "Role",
      "description": "An open position",
      "field_definitions": [
        {"name": "title", "field_type": "text", "required": true},
        {
          "name": "department",
          "field_type": "select",
          "required": false,
          "options": ["Engineering", "Product", "Design", "Sales", "Marketing", "Operations", "Finance", "People"]
        },
        {"name": "location", "field_type": "text", "required": false},
        {
          "name": "employment_type",
          "field_type": "select",
          "required": false,
          "options": ["Full-time", "Part-time", "Contract", "Internship"]
        },
        {
          "name": "status",
          "field_type": "select",
          "required": false,
          "options": ["Draft", "Open", "On Hold", "Filled", "Closed"]
        },
        {"name": "hiring_manager", "field_type": "text", "required": false},
        {"name": "salary_range", "field_type": "range", "required": false},
        {"name": "description", "field_type": "rich_text", "required": false},
        {"name": "must_haves", "field_type": "rich_text", "required": false}
      ]
    },
    {
      "ref": "candidate",
      "name": "Candidate",
      "description": "A person applying for a role",
      "field_definitions": [
        {"name": "name", "field_type": "text", "required": true},
        {"name": "email", "field_type": "email", "required": false},
        {"name": "phone", "field_type": "phone", "required": false},
        {
          "name": "role",
          "field_type": "text",
          "reference_entity_type_ref": "role",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "title"
        },
        {
          "name": "stage",
          "field_type": "select",
          "required": false,
          "options": ["Applied", "Screen", "Interviewing", "Offer", "Hired", "Rejected", "Withdrawn"]
        },
        {
          "name": "source",
          "field_type": "select",
          "required": false,
          "options": ["Referral", "Job Board", "LinkedIn", "Agency", "Careers Page", "Event"]
        },
        {"name": "resume", "field_type": "file_url", "required": false},
        {"name": "linkedin", "field_type": "url", "required": false},
        {"name": "skills", "field_type": "tags", "required": false},
        {"name": "overall_rating", "field_type": "rating", "required": false, "validation": {"rating_max": 5}}
      ]
    },
    {
      "ref": "evaluation",
      "name": "Evaluation",
      "description": "A structured assessment of a candidate",
      "field_definitions": [
        {"name": "summary", "field_type": "text", "required": true},
        {
          "name": "candidate",
          "field_type": "text",
          "reference_entity_type_ref": "candidate",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "name"
        },
        {"name": "evaluator", "field_type": "text", "required": false},
        {
          "name": "recommendation",
          "field_type": "select",
          "required": false,
          "options": ["Strong Yes", "Yes", "No", "Strong No"]
        },
        {"name": "strengths", "field_type": "rich_text", "required": false},
        {"name": "concerns", "field_type": "rich_text", "required": false},
        {"name": "score", "field_type": "rating", "required": false, "validation": {"rating_max": 5}}
      ]
    },
    {
      "ref": "interview",
      "name": "Interview",
      "description": "A scheduled interview",
      "field_definitions": [
        {"name": "title", "field_type": "text", "required": true},
        {
          "name": "candidate",
          "field_type": "text",
          "reference_entity_type_ref": "candidate",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "name"
        },
        {"name": "interviewer", "field_type": "text", "required": false},
        {
          "name": "interview_type",
          "field_type": "select",
          "required": false,
          "options": ["Phone Screen", "Technical", "System Design", "Behavioral", "Culture", "Final"]
        },
        {"name": "scheduled_at", "field_type": "datetime", "required": false},
        {
          "name": "status",
          "field_type": "select",
          "required": false,
          "options": ["Scheduled", "Completed", "Cancelled", "No Show"]
        },
        {"name": "notes", "field_type": "rich_text", "required": false}
      ]
    }
  ],
  "relationships": [],
  "saved_views": [
    {
      "entity_type_ref": "role",
      "name": "Open Roles",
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
      "entity_type_ref": "candidate",
      "name": "Candidate Pipeline",
      "is_default": true,
      "config": {
        "viewMode": "board",
        "groupBy": "stage",
        "sortBy": "overall_rating",
        "sortDir": "desc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "candidate",
      "name": "All Candidates",
      "is_default": false,
      "config": {
        "viewMode": "table",
        "groupBy": "role",
        "sortBy": "created_at",
        "sortDir": "desc",
        "hiddenColumns": ["phone"],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "evaluation",
      "name": "Evaluations",
      "is_default": true,
      "config": {
        "viewMode": "table",
        "groupBy": "recommendation",
        "sortBy": "created_at",
        "sortDir": "desc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "interview",
      "name": "Interview Schedule",
      "is_default": true,
      "config": {
        "viewMode": "calendar",
        "groupBy": null,
        "sortBy": "scheduled_at",
        "sortDir": "asc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "interview",
      "name": "Interviews by Status",
      "is_default": false,
      "config": {
        "viewMode": "board",
        "groupBy": "status",
        "sortBy": "scheduled_at",
        "sortDir": "asc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    }
  ],
  "templates": [
    {
      "name": "Screen Candidate",
      "description": "Draft a screening evaluation",
      "prompt_text": "Candidate {{Candidate.name}} applied via {{Candidate.source}} with skills {{Candidate.skills}}.\n\nBased on what is known, draft a screening evaluation: a one-line summary, strengths, concerns to probe in interviews, a recommendation and a score.",
      "input_entity_type_refs": ["candidate"],
      "output_entity_type_ref": "evaluation",
      "output_field_mappings": [{"field_name": "evaluator", "mapping_type": "static", "value": "AI screen"}]
    },
    {
      "name": "Plan Interview Loop",
      "description": "Propose the first interview for a role",
      "prompt_text": "Role: {{Role.title}} in {{Role.department}}.\nMust-haves: {{Role.must_haves}}\nDescription: {{Role.description}}\n\nPropose the first interview of the loop: a title, its type, and notes listing the questions that best test the must-haves.",
      "input_entity_type_refs": ["role"],
      "output_entity_type_ref": "interview",
      "output_field_mappings": [{"field_name": "status", "mapping_type": "static", "value": "Scheduled"}]
    }
  ]
}$manifest$::jsonb,
true, '1.0'
WHERE NOT EXISTS (
    SELECT 1 FROM orchestration_blueprints WHERE is_system AND name = 'Recruitment Pipeline'
);

-- Content Production System
INSERT INTO orchestration_blueprints (user_id, name, description, icon, category, manifest, is_system, version)
SELECT NULL, 'Content Production System', 'Move content from idea through research and drafting to publication.', NULL, 'content',
$manifest${
  "name": "Content Production System",
  "description": "Move content from idea through research and drafting to publication.",
  "version": "1.0",
  "icon": null,
  "category": "content",
  "entity_types": [
    {
      "ref": "idea",
      "name": "Idea",
      "description": "A content idea",
      "field_definitions": [
        {"name": "title", "field_type": "text", "required": true},
        {"name": "angle", "field_type": "rich_text", "required": false},
        {"name": "audience", "field_type": "text", "required": false},
        {
          "name": "format",
          "field_type": "select",
          "required": false,
          "options": ["Blog Post", "Newsletter", "Video", "Podcast", "Thread", "Case Study"]
        },
        {
          "name": "status",
          "field_type": "select",
          "required": false,
          "options": ["New", "Shortlisted", "Approved", "Rejected"]
        },
        {"name": "score", "field_type": "rating", "required": false, "validation": {"rating_max": 5}},
        {"name": "tags", "field_type": "tags", "required": false}
      ]
    },
    {
      "ref": "research",
      "name": "Research",
      "description": "Sources and notes for an idea",
      "field_definitions": [
        {"name": "title", "field_type": "text", "required": true},
        {
          "name": "idea",
          "field_type": "text",
          "reference_entity_type_ref": "idea",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "title"
        },
        {"name": "source_url", "field_type": "url", "required": false},
        {"name": "key_points", "field_type": "rich_text", "required": false},
        {"name": "quotes", "field_type": "rich_text", "required": false},
        {
          "name": "credibility",
          "field_type": "select",
          "required": false,
          "options": ["Low", "Medium", "High"]
        }
      ]
    },
    {
      "ref": "draft",
      "name": "Draft",
      "description": "A written piece in progress",
      "field_definitions": [
        {"name": "title", "field_type": "text", "required": true},
        {
          "name": "idea",
          "field_type": "text",
          "reference_entity_type_ref": "idea",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "title"
        },
        {"name": "body", "field_type": "rich_text", "required": false},
        {
          "name": "status",
          "field_type": "select",
          "required": false,
          "options": ["Outline", "Writing", "Editing", "Ready"]
        },
        {"name": "word_count", "field_type": "integer", "required": false},
        {"name": "author", "field_type": "text", "required": false},
        {"name": "due_date", "field_type": "date", "required": false}
      ]
    },
    {
      "ref": "publication",
      "name": "Publication",
      "description": "A published piece and how it did",
      "field_definitions": [
        {"name": "title", "field_type": "text", "required": true},
        {
          "name": "draft",
          "field_type": "text",
          "reference_entity_type_ref": "draft",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "title"
        },
        {
          "name": "channel",
          "field_type": "select",
          "required": false,
          "options": ["Blog", "Newsletter", "YouTube", "Podcast", "LinkedIn", "X"]
        },
        {"name": "published_at", "field_type": "datetime", "required": false},
        {"name": "url", "field_type": "url", "required": false},
        {"name": "views", "field_type": "integer", "required": false},
        {
          "name": "engagement_rate",
          "field_type": "percentage",
          "required": false,
          "validation": {"min": 0.0, "max": 100.0}
        }
      ]
    }
  ],
  "relationships": [],
  "saved_views": [
    {
      "entity_type_ref": "idea",
      "name": "Idea Board",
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
      "entity_type_ref": "idea",
      "name": "By Format",
      "is_default": false,
      "config": {
        "viewMode": "table",
        "groupBy": "format",
        "sortBy": "created_at",
        "sortDir": "desc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "research",
      "name": "Research Notes",
      "is_default": true,
      "config": {
        "viewMode": "table",
        "groupBy": "credibility",
        "sortBy": "created_at",
        "sortDir": "desc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "draft",
      "name": "Drafts",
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
      "entity_type_ref": "draft",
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
      "entity_type_ref": "publication",
      "name": "Published",
      "is_default": true,
      "config": {
        "viewMode": "table",
        "groupBy": "channel",
        "sortBy": "published_at",
        "sortDir": "desc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "publication",
      "name": "Publishing Calendar",
      "is_default": false,
      "config": {
        "viewMode": "calendar",
        "groupBy": null,
        "sortBy": "published_at",
        "sortDir": "desc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    }
  ],
  "templates": [
    {
      "name": "Outline Draft from Idea",
      "description": "Write an outline for an approved idea",
      "prompt_text": "Idea: {{Idea.title}}\nAngle: {{Idea.angle}}\nAudience: {{Idea.audience}}\nFormat: {{Idea.format}}\n\nWrite a working title and a structured outline in the body: hook, three to five sections with their key points, and a closing call to action.",
      "input_entity_type_refs": ["idea"],
      "output_entity_type_ref": "draft",
      "output_field_mappings": [{"field_name": "status", "mapping_type": "static", "value": "Outline"}]
    },
    {
      "name": "Summarize Research",
      "description": "Condense a source into key points",
      "prompt_text": "Source: {{Research.title}} ({{Research.source_url}})\nNotes so far: {{Research.key_points}}\n\nCondense this into a tighter research note: the three to five key points worth citing, any quotable lines, and how credible the source is.",
      "input_entity_type_refs": ["research"],
      "output_entity_type_ref": "research",
      "output_field_mappings": []
    }
  ]
}$manifest$::jsonb,
true, '1.0'
WHERE NOT EXISTS (
    SELECT 1 FROM orchestration_blueprints WHERE is_system AND name = 'Content Production System'
);

-- Personal Finance Copilot
INSERT INTO orchestration_blueprints (user_id, name, description, icon, category, manifest, is_system, version)
SELECT NULL, 'Personal Finance Copilot', 'Accounts, transactions and budgets, with goals and advice from the assistant.', NULL, 'finance',
$manifest${
  "name": "Personal Finance Copilot",
  "description": "Accounts, transactions and budgets, with goals and advice from the assistant.",
  "version": "1.0",
  "icon": null,
  "category": "finance",
  "entity_types": [
    {
      "ref": "account",
      "name": "Account",
      "description": "A bank, card or investment account",
      "field_definitions": [
        {"name": "name", "field_type": "text", "required": true},
        {
          "name": "account_type",
          "field_type": "select",
          "required": false,
          "options": ["Checking", "Savings", "Credit Card", "Investment", "Loan", "Cash"]
        },
        {"name": "institution", "field_type": "text", "required": false},
        {
          "name": "balance",
          "field_type": "currency",
          "required": false,
          "validation": {"currency_code": "USD", "precision": 14, "scale": 2}
        },
        {"name": "currency_code", "field_type": "text", "required": false},
        {"name": "is_active", "field_type": "boolean", "required": false}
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
        {
          "name": "amount",
          "field_type": "currency",
          "required": true,
          "validation": {"currency_code": "USD", "precision": 14, "scale": 2}
        },
        {"name": "date", "field_type": "date", "required": true},
        {
          "name": "category",
          "field_type": "select",
          "required": false,
          "options": [
            "Income",
            "Housing",
            "Groceries",
            "Dining",
            "Transport",
            "Utilities",
            "Health",
            "Entertainment",
            "Shopping",
            "Travel",
            "Savings",
            "Other"
          ]
        },
        {"name": "merchant", "field_type": "text", "required": false},
        {"name": "is_recurring", "field_type": "boolean", "required": false},
        {"name": "notes", "field_type": "text", "required": false}
      ]
    },
    {
      "ref": "budget",
      "name": "Budget",
      "description": "A monthly spending limit for a category",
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
            "Entertainment",
            "Shopping",
            "Travel",
            "Other"
          ]
        },
        {
          "name": "monthly_limit",
          "field_type": "currency",
          "required": false,
          "validation": {"currency_code": "USD", "precision": 14, "scale": 2}
        },
        {"name": "month", "field_type": "date", "required": false},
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
          "options": ["On Track", "Warning", "Over"]
        }
      ]
    },
    {
      "ref": "financial_goal",
      "name": "Financial Goal",
      "description": "Something you are saving or paying down toward",
      "field_definitions": [
        {"name": "name", "field_type": "text", "required": true},
        {
          "name": "target_amount",
          "field_type": "currency",
          "required": false,
          "validation": {"currency_code": "USD", "precision": 14, "scale": 2}
        },
        {
          "name": "current_amount",
          "field_type": "currency",
          "required": false,
          "validation": {"currency_code": "USD", "precision": 14, "scale": 2}
        },
        {"name": "target_date", "field_type": "date", "required": false},
        {
          "name": "goal_type",
          "field_type": "select",
          "required": false,
          "options": ["Emergency Fund", "Debt Payoff", "Purchase", "Retirement", "Investment", "Other"]
        },
        {
          "name": "status",
          "field_type": "select",
          "required": false,
          "options": ["Active", "Achieved", "Paused"]
        }
      ]
    },
    {
      "ref": "advice",
      "name": "Advice",
      "description": "A recommendation from the assistant",
      "field_definitions": [
        {"name": "title", "field_type": "text", "required": true},
        {"name": "recommendation", "field_type": "rich_text", "required": false},
        {
          "name": "related_goal",
          "field_type": "text",
          "reference_entity_type_ref": "financial_goal",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "name"
        },
        {"name": "impact", "field_type": "select", "required": false, "options": ["Low", "Medium", "High"]},
        {
          "name": "status",
          "field_type": "select",
          "required": false,
          "options": ["New", "Accepted", "Dismissed", "Done"]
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
      "name": "Spending Calendar",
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
      "entity_type_ref": "financial_goal",
      "name": "Goals",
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
      "entity_type_ref": "advice",
      "name": "Advice Inbox",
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
    }
  ],
  "templates": [
    {
      "name": "Review Budget",
      "description": "Advice on a budget's status",
      "prompt_text": "Budget {{Budget.name}} for {{Budget.category}} allows {{Budget.monthly_limit}} a month; {{Budget.spent}} has been spent this month ({{Budget.status}}).\n\nGive one practical recommendation to stay within or improve this budget, with the expected impact.",
      "input_entity_type_refs": ["budget"],
      "output_entity_type_ref": "advice",
      "output_field_mappings": [{"field_name": "status", "mapping_type": "static", "value": "New"}]
    },
    {
      "name": "Plan Goal Progress",
      "description": "Advice on reaching a financial goal",
      "prompt_text": "Goal: {{Financial Goal.name}} ({{Financial Goal.goal_type}}), {{Financial Goal.current_amount}} of {{Financial Goal.target_amount}} by {{Financial Goal.target_date}}.\n\nRecommend a concrete monthly plan to reach it on time, or what to adjust if it is out of reach.",
      "input_entity_type_refs": ["financial_goal"],
      "output_entity_type_ref": "advice",
      "output_field_mappings": [{"field_name": "status", "mapping_type": "static", "value": "New"}]
    }
  ]
}$manifest$::jsonb,
true, '1.0'
WHERE NOT EXISTS (
    SELECT 1 FROM orchestration_blueprints WHERE is_system AND name = 'Personal Finance Copilot'
);

-- Learning & Skill Tracker
INSERT INTO orchestration_blueprints (user_id, name, description, icon, category, manifest, is_system, version)
SELECT NULL, 'Learning & Skill Tracker', 'Skills you are building, the resources and concepts behind them, practice and reflection.', NULL, 'education',
$manifest${
  "name": "Learning & Skill Tracker",
  "description": "Skills you are building, the resources and concepts behind them, practice and reflection.",
  "version": "1.0",
  "icon": null,
  "category": "education",
  "entity_types": [
    {
      "ref": "skill",
      "name": "Skill",
      "description": "A skill you are developing",
      "field_definitions": [
        {"name": "name", "field_type": "text", "required": true},
        {"name": "domain", "field_type": "text", "required": false},
        {
          "name": "current_level",
          "field_type": "select",
          "required": false,
          "options": ["Novice", "Beginner", "Intermediate", "Advanced", "Expert"]
        },
        {
          "name": "target_level",
          "field_type": "select",
          "required": false,
          "options": ["Novice", "Beginner", "Intermediate", "Advanced", "Expert"]
        },
        {
          "name": "status",
          "field_type": "select",
          "required": false,
          "options": ["Planned", "Learning", "Practicing", "Maintaining"]
        },
        {"name": "why", "field_type": "rich_text", "required": false}
      ]
    },
    {
      "ref": "resource",
      "name": "Resource",
      "description": "A book, course or article",
      "field_definitions": [
        {"name": "title", "field_type": "text", "required": true},
        {
          "name": "skill",
          "field_type": "text",
          "reference_entity_type_ref": "skill",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "name"
        },
        {
          "name": "resource_type",
          "field_type": "select",
          "required": false,
          "options": ["Book", "Course", "Article", "Video", "Podcast", "Documentation"]
        },
        {"name": "url", "field_type": "url", "required": false},
        {
          "name": "status",
          "field_type": "select",
          "required": false,
          "options": ["Queued", "In Progress", "Completed", "Abandoned"]
        },
        {"name": "rating", "field_type": "rating", "required": false, "validation": {"rating_max": 5}}
      ]
    },
    {
      "ref": "concept",
      "name": "Concept",
      "description": "An idea worth understanding deeply",
      "field_definitions": [
        {"name": "name", "field_type": "text", "required": true},
        {
          "name": "skill",
          "field_type": "text",
          "reference_entity_type_ref": "skill",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "name"
        },
        {"name": "explanation", "field_type": "rich_text", "required": false},
        {
          "name": "confidence",
          "field_type": "select",
          "required": false,
          "options": ["Shaky", "Okay", "Solid"]
        },
        {
          "name": "resource",
          "field_type": "text",
          "reference_entity_type_ref": "resource",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "title"
        }
      ]
    },
    {
      "ref": "exercise",
      "name": "Exercise",
      "description": "Deliberate practice of a concept",
      "field_definitions": [
        {"name": "title", "field_type": "text", "required": true},
        {
          "name": "concept",
          "field_type": "text",
          "reference_entity_type_ref": "concept",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "name"
        },
        {"name": "prompt", "field_type": "rich_text", "required": false},
        {"name": "solution", "field_type": "rich_text", "required": false},
        {
          "name": "difficulty",
          "field_type": "select",
          "required": false,
          "options": ["Easy", "Medium", "Hard"]
        },
        {
          "name": "status",
          "field_type": "select",
          "required": false,
          "options": ["Todo", "Attempted", "Solved"]
        },
        {"name": "practiced_on", "field_type": "date", "required": false}
      ]
    },
    {
      "ref": "reflection",
      "name": "Reflection",
      "description": "What you learned and what to do next",
      "field_definitions": [
        {"name": "title", "field_type": "text", "required": true},
        {"name": "date", "field_type": "date", "required": false},
        {
          "name": "skill",
          "field_type": "text",
          "reference_entity_type_ref": "skill",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "name"
        },
        {"name": "learned", "field_type": "rich_text", "required": false},
        {"name": "next_steps", "field_type": "rich_text", "required": false}
      ]
    }
  ],
  "relationships": [],
  "saved_views": [
    {
      "entity_type_ref": "skill",
      "name": "Skills",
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
      "entity_type_ref": "resource",
      "name": "Library",
      "is_default": true,
      "config": {
        "viewMode": "board",
        "groupBy": "status",
        "sortBy": "rating",
        "sortDir": "desc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "concept",
      "name": "Concepts",
      "is_default": true,
      "config": {
        "viewMode": "table",
        "groupBy": "confidence",
        "sortBy": "name",
        "sortDir": "asc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "exercise",
      "name": "Practice",
      "is_default": true,
      "config": {
        "viewMode": "board",
        "groupBy": "status",
        "sortBy": "practiced_on",
        "sortDir": "desc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "exercise",
      "name": "By Difficulty",
      "is_default": false,
      "config": {
        "viewMode": "table",
        "groupBy": "difficulty",
        "sortBy": "created_at",
        "sortDir": "desc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "reflection",
      "name": "Journal",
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
    }
  ],
  "templates": [
    {
      "name": "Explain Concept",
      "description": "Write a clear explanation of a concept",
      "prompt_text": "Concept: {{Concept.name}}\nCurrent notes: {{Concept.explanation}}\n\nExplain this concept as a good teacher would: a plain definition, why it matters, a concrete example and a common misconception.",
      "input_entity_type_refs": ["concept"],
      "output_entity_type_ref": "concept",
      "output_field_mappings": []
    },
    {
      "name": "Generate Exercise",
      "description": "Create a practice exercise for a concept",
      "prompt_text": "Concept: {{Concept.name}}\nExplanation: {{Concept.explanation}}\n\nWrite one practice exercise that tests real understanding of this concept, with a worked solution and a difficulty.",
      "input_entity_type_refs": ["concept"],
      "output_entity_type_ref": "exercise",
      "output_field_mappings": [{"field_name": "status", "mapping_type": "static", "value": "Todo"}]
    }
  ]
}$manifest$::jsonb,
true, '1.0'
WHERE NOT EXISTS (
    SELECT 1 FROM orchestration_blueprints WHERE is_system AND name = 'Learning & Skill Tracker'
);

-- Home Renovation Coordinator
INSERT INTO orchestration_blueprints (user_id, name, description, icon, category, manifest, is_system, version)
SELECT NULL, 'Home Renovation Coordinator', 'Rooms, contractors, tasks, materials and permits of a renovation.', NULL, 'planning',
$manifest${
  "name": "Home Renovation Coordinator",
  "description": "Rooms, contractors, tasks, materials and permits of a renovation.",
  "version": "1.0",
  "icon": null,
  "category": "planning",
  "entity_types": [
    {
      "ref": "room",
      "name": "Room",
      "description": "A room or area being renovated",
      "field_definitions": [
        {"name": "name", "field_type": "text", "required": true},
        {"name": "floor", "field_type": "text", "required": false},
        {"name": "area_sqft", "field_type": "number", "required": false},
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
          "options": ["Planning", "In Progress", "Done"]
        },
        {"name": "vision", "field_type": "rich_text", "required": false},
        {"name": "photo", "field_type": "image_url", "required": false}
      ]
    },
    {
      "ref": "contractor",
      "name": "Contractor",
      "description": "A trade or company doing the work",
      "field_definitions": [
        {"name": "name", "field_type": "text", "required": true},
        {
          "name": "trade",
          "field_type": "select",
          "required": false,
          "options": ["General", "Electrical", "Plumbing", "Carpentry", "Painting", "Flooring", "HVAC", "Roofing"]
        },
        {"name": "phone", "field_type": "phone", "required": false},
        {"name": "email", "field_type": "email", "required": false},
        {
          "name": "quote",
          "field_type": "currency",
          "required": false,
          "validation": {"currency_code": "USD", "precision": 14, "scale": 2}
        },
        {"name": "rating", "field_type": "rating", "required": false, "validation": {"rating_max": 5}},
        {
          "name": "status",
          "field_type": "select",
          "required": false,
          "options": ["Contacted", "Quoted", "Hired", "Finished", "Declined"]
        },
        {"name": "licensed", "field_type": "boolean", "required": false}
      ]
    },
    {
      "ref": "task",
      "name": "Task",
      "description": "One piece of the work",
      "field_definitions": [
        {"name": "title", "field_type": "text", "required": true},
        {
          "name": "room",
          "field_type": "text",
          "reference_entity_type_ref": "room",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "name"
        },
        {
          "name": "contractor",
          "field_type": "text",
          "reference_entity_type_ref": "contractor",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "name"
        },
        {
          "name": "status",
          "field_type": "select",
          "required": false,
          "options": ["Todo", "Scheduled", "In Progress", "Done", "Blocked"]
        },
        {"name": "start_date", "field_type": "date", "required": false},
        {"name": "end_date", "field_type": "date", "required": false},
        {
          "name": "cost",
          "field_type": "currency",
          "required": false,
          "validation": {"currency_code": "USD", "precision": 14, "scale": 2}
        }
      ]
    },
    {
      "ref": "material",
      "name": "Material",
      "description": "Something to buy for the work",
      "field_definitions": [
        {"name": "name", "field_type": "text", "required": true},
        {
          "name": "room",
          "field_type": "text",
          "reference_entity_type_ref": "room",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "name"
        },
        {"name": "quantity", "field_type": "number", "required": false},
        {"name": "unit", "field_type": "text", "required": false},
        {
          "name": "unit_price",
          "field_type": "currency",
          "required": false,
          "validation": {"currency_code": "USD", "precision": 14, "scale": 2}
        },
        {"name": "supplier", "field_type": "text", "required": false},
        {"name": "link", "field_type": "url", "required": false},
        {
          "name": "status",
          "field_type": "select",
          "required": false,
          "options": ["To Order", "Ordered", "Delivered", "Installed"]
        }
      ]
    },
    {
      "ref": "permit",
      "name": "Permit",
      "description": "A permit or inspection",
      "field_definitions": [
        {"name": "name", "field_type": "text", "required": true},
        {"name": "authority", "field_type": "text", "required": false},
        {"name": "application_date", "field_type": "date", "required": false},
        {"name": "approval_date", "field_type": "date", "required": false},
        {
          "name": "status",
          "field_type": "select",
          "required": false,
          "options": ["Not Needed", "To Apply", "Applied", "Approved", "Rejected"]
        },
        {"name": "document", "field_type": "file_url", "required": false}
      ]
    }
  ],
  "relationships": [],
  "saved_views": [
    {
      "entity_type_ref": "room",
      "name": "Rooms",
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
      "entity_type_ref": "contractor",
      "name": "Contractors",
      "is_default": true,
      "config": {
        "viewMode": "table",
        "groupBy": "trade",
        "sortBy": "rating",
        "sortDir": "desc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "task",
      "name": "Work Board",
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
      "entity_type_ref": "task",
      "name": "Schedule",
      "is_default": false,
      "config": {
        "viewMode": "calendar",
        "groupBy": null,
        "sortBy": "start_date",
        "sortDir": "asc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "material",
      "name": "Materials",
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
      "entity_type_ref": "permit",
      "name": "Permits",
      "is_default": true,
      "config": {
        "viewMode": "table",
        "groupBy": "status",
        "sortBy": "application_date",
        "sortDir": "asc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    }
  ],
  "templates": [
    {
      "name": "Plan Room Tasks",
      "description": "Propose the first task for a room",
      "prompt_text": "Room: {{Room.name}} ({{Room.area_sqft}} sq ft), budget {{Room.budget}}.\nVision: {{Room.vision}}\n\nPropose the first piece of work that must happen in this room, in the right trade order, with a realistic cost.",
      "input_entity_type_refs": ["room"],
      "output_entity_type_ref": "task",
      "output_field_mappings": [{"field_name": "status", "mapping_type": "static", "value": "Todo"}]
    }
  ]
}$manifest$::jsonb,
true, '1.0'
WHERE NOT EXISTS (
    SELECT 1 FROM orchestration_blueprints WHERE is_system AND name = 'Home Renovation Coordinator'
);

-- Meeting Notes & Actions
INSERT INTO orchestration_blueprints (user_id, name, description, icon, category, manifest, is_system, version)
SELECT NULL, 'Meeting Notes & Actions', 'Meeting notes with the decisions taken and the action items that follow.', NULL, 'productivity',
$manifest${
  "name": "Meeting Notes & Actions",
  "description": "Meeting notes with the decisions taken and the action items that follow.",
  "version": "1.0",
  "icon": null,
  "category": "productivity",
  "entity_types": [
    {
      "ref": "meeting",
      "name": "Meeting",
      "description": "A meeting and its notes",
      "field_definitions": [
        {"name": "title", "field_type": "text", "required": true},
        {"name": "date", "field_type": "datetime", "required": false},
        {
          "name": "meeting_type",
          "field_type": "select",
          "required": false,
          "options": ["1:1", "Team", "Planning", "Review", "Client", "All Hands"]
        },
        {"name": "attendees", "field_type": "tags", "required": false},
        {"name": "agenda", "field_type": "rich_text", "required": false},
        {"name": "notes", "field_type": "rich_text", "required": false},
        {"name": "recording", "field_type": "url", "required": false}
      ]
    },
    {
      "ref": "decision",
      "name": "Decision",
      "description": "A decision taken in a meeting",
      "field_definitions": [
        {"name": "title", "field_type": "text", "required": true},
        {
          "name": "meeting",
          "field_type": "text",
          "reference_entity_type_ref": "meeting",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "title"
        },
        {"name": "rationale", "field_type": "rich_text", "required": false},
        {"name": "owner", "field_type": "text", "required": false},
        {
          "name": "status",
          "field_type": "select",
          "required": false,
          "options": ["Proposed", "Agreed", "Revisited"]
        }
      ]
    },
    {
      "ref": "action_item",
      "name": "Action Item",
      "description": "A follow-up someone owns",
      "field_definitions": [
        {"name": "title", "field_type": "text", "required": true},
        {
          "name": "meeting",
          "field_type": "text",
          "reference_entity_type_ref": "meeting",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "title"
        },
        {"name": "owner", "field_type": "text", "required": false},
        {"name": "due_date", "field_type": "date", "required": false},
        {
          "name": "status",
          "field_type": "select",
          "required": false,
          "options": ["Open", "In Progress", "Done", "Dropped"]
        },
        {"name": "priority", "field_type": "select", "required": false, "options": ["Low", "Medium", "High"]}
      ]
    }
  ],
  "relationships": [],
  "saved_views": [
    {
      "entity_type_ref": "meeting",
      "name": "Meetings",
      "is_default": true,
      "config": {
        "viewMode": "table",
        "groupBy": "meeting_type",
        "sortBy": "date",
        "sortDir": "desc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "meeting",
      "name": "Meeting Calendar",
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
      "entity_type_ref": "decision",
      "name": "Decision Log",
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
      "entity_type_ref": "action_item",
      "name": "Action Board",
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
      "entity_type_ref": "action_item",
      "name": "By Owner",
      "is_default": false,
      "config": {
        "viewMode": "table",
        "groupBy": "owner",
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
      "name": "Extract Action Items",
      "description": "Pull the main action item out of meeting notes",
      "prompt_text": "Meeting: {{Meeting.title}} on {{Meeting.date}} with {{Meeting.attendees}}.\nNotes:\n{{Meeting.notes}}\n\nIdentify the most important action item agreed in this meeting: what exactly must be done, by whom and by when.",
      "input_entity_type_refs": ["meeting"],
      "output_entity_type_ref": "action_item",
      "output_field_mappings": [{"field_name": "status", "mapping_type": "static", "value": "Open"}]
    }
  ]
}$manifest$::jsonb,
true, '1.0'
WHERE NOT EXISTS (
    SELECT 1 FROM orchestration_blueprints WHERE is_system AND name = 'Meeting Notes & Actions'
);

-- Bug Triage & QA Tracker
INSERT INTO orchestration_blueprints (user_id, name, description, icon, category, manifest, is_system, version)
SELECT NULL, 'Bug Triage & QA Tracker', 'Triage bugs and track test cases and their runs.', NULL, 'engineering',
$manifest${
  "name": "Bug Triage & QA Tracker",
  "description": "Triage bugs and track test cases and their runs.",
  "version": "1.0",
  "icon": null,
  "category": "engineering",
  "entity_types": [
    {
      "ref": "bug",
      "name": "Bug",
      "description": "A defect report",
      "field_definitions": [
        {"name": "title", "field_type": "text", "required": true},
        {
          "name": "bug_id",
          "field_type": "auto_increment",
          "required": false,
          "validation": {"prefix": "BUG-", "pad_width": 4}
        },
        {"name": "description", "field_type": "rich_text", "required": false},
        {"name": "steps_to_reproduce", "field_type": "rich_text", "required": false},
        {
          "name": "severity",
          "field_type": "select",
          "required": false,
          "options": ["Critical", "Major", "Minor", "Trivial"]
        },
        {
          "name": "status",
          "field_type": "select",
          "required": false,
          "options": ["New", "Triaged", "In Progress", "Fixed", "Verified", "Won't Fix"]
        },
        {"name": "component", "field_type": "text", "required": false},
        {"name": "assignee", "field_type": "text", "required": false},
        {"name": "environment", "field_type": "text", "required": false},
        {"name": "stack_trace", "field_type": "code", "required": false, "validation": {"language": "text"}}
      ]
    },
    {
      "ref": "test_case",
      "name": "Test Case",
      "description": "A repeatable check",
      "field_definitions": [
        {"name": "title", "field_type": "text", "required": true},
        {"name": "preconditions", "field_type": "rich_text", "required": false},
        {"name": "steps", "field_type": "rich_text", "required": false},
        {"name": "expected_result", "field_type": "rich_text", "required": false},
        {"name": "area", "field_type": "text", "required": false},
        {"name": "priority", "field_type": "select", "required": false, "options": ["Low", "Medium", "High"]},
        {"name": "automated", "field_type": "boolean", "required": false}
      ]
    },
    {
      "ref": "test_run",
      "name": "Test Run",
      "description": "One execution of a test case",
      "field_definitions": [
        {"name": "label", "field_type": "text", "required": true},
        {
          "name": "test_case",
          "field_type": "text",
          "reference_entity_type_ref": "test_case",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "title"
        },
        {
          "name": "result",
          "field_type": "select",
          "required": false,
          "options": ["Pass", "Fail", "Blocked", "Skipped"]
        },
        {"name": "run_at", "field_type": "datetime", "required": false},
        {"name": "build", "field_type": "text", "required": false},
        {
          "name": "bug",
          "field_type": "text",
          "reference_entity_type_ref": "bug",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "title"
        },
        {"name": "notes", "field_type": "text", "required": false}
      ]
    }
  ],
  "relationships": [],
  "saved_views": [
    {
      "entity_type_ref": "bug",
      "name": "Triage Board",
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
      "entity_type_ref": "bug",
      "name": "By Severity",
      "is_default": false,
      "config": {
        "viewMode": "table",
        "groupBy": "severity",
        "sortBy": "created_at",
        "sortDir": "desc",
        "hiddenColumns": ["stack_trace"],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "test_case",
      "name": "Test Cases",
      "is_default": true,
      "config": {
        "viewMode": "table",
        "groupBy": "priority",
        "sortBy": "title",
        "sortDir": "asc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "test_run",
      "name": "Test Runs",
      "is_default": true,
      "config": {
        "viewMode": "table",
        "groupBy": "result",
        "sortBy": "run_at",
        "sortDir": "desc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    }
  ],
  "templates": [
    {
      "name": "Triage Bug",
      "description": "Assess a new bug report",
      "prompt_text": "Bug report: {{Bug.title}}\nDescription: {{Bug.description}}\nSteps: {{Bug.steps_to_reproduce}}\nEnvironment: {{Bug.environment}}\n\nTriage it: rewrite the title to be specific, give clear steps to reproduce, set a severity and name the likely component.",
      "input_entity_type_refs": ["bug"],
      "output_entity_type_ref": "bug",
      "output_field_mappings": [{"field_name": "status", "mapping_type": "static", "value": "Triaged"}]
    },
    {
      "name": "Write Regression Test",
      "description": "Turn a bug into a test case",
      "prompt_text": "Bug: {{Bug.title}}\nSteps to reproduce: {{Bug.steps_to_reproduce}}\n\nWrite a regression test case that would catch this bug if it came back: preconditions, steps and the expected result.",
      "input_entity_type_refs": ["bug"],
      "output_entity_type_ref": "test_case",
      "output_field_mappings": [{"field_name": "priority", "mapping_type": "static", "value": "High"}]
    }
  ]
}$manifest$::jsonb,
true, '1.0'
WHERE NOT EXISTS (
    SELECT 1 FROM orchestration_blueprints WHERE is_system AND name = 'Bug Triage & QA Tracker'
);

-- Recipe & Meal Planner
INSERT INTO orchestration_blueprints (user_id, name, description, icon, category, manifest, is_system, version)
SELECT NULL, 'Recipe & Meal Planner', 'Keep recipes, plan the week''s meals and build the shopping list.', NULL, 'personal',
$manifest${
  "name": "Recipe & Meal Planner",
  "description": "Keep recipes, plan the week's meals and build the shopping list.",
  "version": "1.0",
  "icon": null,
  "category": "personal",
  "entity_types": [
    {
      "ref": "recipe",
      "name": "Recipe",
      "description": "A dish you can cook",
      "field_definitions": [
        {"name": "name", "field_type": "text", "required": true},
        {
          "name": "cuisine",
          "field_type": "select",
          "required": false,
          "options": [
            "Italian",
            "Mexican",
            "Indian",
            "Chinese",
            "Japanese",
            "Thai",
            "Mediterranean",
            "American",
            "Other"
          ]
        },
        {
          "name": "meal_type",
          "field_type": "multi_select",
          "required": false,
          "options": ["Breakfast", "Lunch", "Dinner", "Snack", "Dessert"]
        },
        {"name": "prep_time", "field_type": "duration", "required": false},
        {"name": "servings", "field_type": "integer", "required": false},
        {"name": "ingredients", "field_type": "rich_text", "required": false},
        {"name": "instructions", "field_type": "rich_text", "required": false},
        {"name": "rating", "field_type": "rating", "required": false, "validation": {"rating_max": 5}},
        {"name": "source", "field_type": "url", "required": false},
        {"name": "photo", "field_type": "image_url", "required": false},
        {"name": "dietary", "field_type": "tags", "required": false}
      ]
    },
    {
      "ref": "meal_plan",
      "name": "Meal Plan",
      "description": "A planned meal",
      "field_definitions": [
        {"name": "title", "field_type": "text", "required": true},
        {"name": "date", "field_type": "date", "required": true},
        {
          "name": "meal",
          "field_type": "select",
          "required": false,
          "options": ["Breakfast", "Lunch", "Dinner", "Snack"]
        },
        {
          "name": "recipe",
          "field_type": "text",
          "reference_entity_type_ref": "recipe",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "name"
        },
        {"name": "servings", "field_type": "integer", "required": false},
        {"name": "cooked", "field_type": "boolean", "required": false}
      ]
    },
    {
      "ref": "shopping_item",
      "name": "Shopping Item",
      "description": "Something to buy",
      "field_definitions": [
        {"name": "name", "field_type": "text", "required": true},
        {"name": "quantity", "field_type": "text", "required": false},
        {
          "name": "aisle",
          "field_type": "select",
          "required": false,
          "options": ["Produce", "Dairy", "Meat & Fish", "Bakery", "Pantry", "Frozen", "Household", "Other"]
        },
        {
          "name": "recipe",
          "field_type": "text",
          "reference_entity_type_ref": "recipe",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "name"
        },
        {"name": "bought", "field_type": "boolean", "required": false},
        {
          "name": "estimated_cost",
          "field_type": "currency",
          "required": false,
          "validation": {"currency_code": "USD", "precision": 14, "scale": 2}
        }
      ]
    }
  ],
  "relationships": [],
  "saved_views": [
    {
      "entity_type_ref": "recipe",
      "name": "Recipe Box",
      "is_default": true,
      "config": {
        "viewMode": "table",
        "groupBy": "cuisine",
        "sortBy": "name",
        "sortDir": "asc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "recipe",
      "name": "Favourites",
      "is_default": false,
      "config": {
        "viewMode": "table",
        "groupBy": null,
        "sortBy": "rating",
        "sortDir": "desc",
        "hiddenColumns": ["instructions"],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "meal_plan",
      "name": "Week Plan",
      "is_default": true,
      "config": {
        "viewMode": "calendar",
        "groupBy": null,
        "sortBy": "date",
        "sortDir": "asc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "meal_plan",
      "name": "By Meal",
      "is_default": false,
      "config": {
        "viewMode": "board",
        "groupBy": "meal",
        "sortBy": "date",
        "sortDir": "asc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "shopping_item",
      "name": "Shopping List",
      "is_default": true,
      "config": {
        "viewMode": "board",
        "groupBy": "aisle",
        "sortBy": "name",
        "sortDir": "asc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "shopping_item",
      "name": "To Buy",
      "is_default": false,
      "config": {
        "viewMode": "table",
        "groupBy": "bought",
        "sortBy": "name",
        "sortDir": "asc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "shopping_item",
      "name": "By Recipe",
      "is_default": false,
      "config": {
        "viewMode": "table",
        "groupBy": "recipe",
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
      "name": "Shopping List from Recipe",
      "description": "List what to buy for a recipe",
      "prompt_text": "Recipe: {{Recipe.name}} for {{Recipe.servings}} servings.\nIngredients:\n{{Recipe.ingredients}}\n\nProduce the shopping item for the main ingredient that most likely needs buying, with a quantity and the aisle where it is found.",
      "input_entity_type_refs": ["recipe"],
      "output_entity_type_ref": "shopping_item",
      "output_field_mappings": [{"field_name": "bought", "mapping_type": "static", "value": false}]
    }
  ]
}$manifest$::jsonb,
true, '1.0'
WHERE NOT EXISTS (
    SELECT 1 FROM orchestration_blueprints WHERE is_system AND name = 'Recipe & Meal Planner'
);

-- Travel Planner
INSERT INTO orchestration_blueprints (user_id, name, description, icon, category, manifest, is_system, version)
SELECT NULL, 'Travel Planner', 'Trips with their itinerary, bookings and packing list.', NULL, 'planning',
$manifest${
  "name": "Travel Planner",
  "description": "Trips with their itinerary, bookings and packing list.",
  "version": "1.0",
  "icon": null,
  "category": "planning",
  "entity_types": [
    {
      "ref": "trip",
      "name": "Trip",
      "description": "A journey",
      "field_definitions": [
        {"name": "name", "field_type": "text", "required": true},
        {"name": "destination", "field_type": "text", "required": false},
        {"name": "start_date", "field_type": "date", "required": false},
        {"name": "end_date", "field_type": "date", "required": false},
        {"name": "travelers", "field_type": "tags", "required": false},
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
          "options": ["Dreaming", "Planning", "Booked", "Traveling", "Done"]
        },
        {"name": "notes", "field_type": "rich_text", "required": false}
      ]
    },
    {
      "ref": "itinerary_item",
      "name": "Itinerary Item",
      "description": "One stop or activity",
      "field_definitions": [
        {"name": "title", "field_type": "text", "required": true},
        {
          "name": "trip",
          "field_type": "text",
          "reference_entity_type_ref": "trip",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "name"
        },
        {"name": "starts_at", "field_type": "datetime", "required": false},
        {
          "name": "item_type",
          "field_type": "select",
          "required": false,
          "options": ["Activity", "Sight", "Meal", "Transit", "Rest"]
        },
        {"name": "location", "field_type": "text", "required": false},
        {"name": "map_point", "field_type": "geo_point", "required": false},
        {
          "name": "cost",
          "field_type": "currency",
          "required": false,
          "validation": {"currency_code": "USD", "precision": 14, "scale": 2}
        },
        {"name": "notes", "field_type": "text", "required": false}
      ]
    },
    {
      "ref": "booking",
      "name": "Booking",
      "description": "A reservation",
      "field_definitions": [
        {"name": "name", "field_type": "text", "required": true},
        {
          "name": "trip",
          "field_type": "text",
          "reference_entity_type_ref": "trip",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "name"
        },
        {
          "name": "booking_type",
          "field_type": "select",
          "required": false,
          "options": ["Flight", "Train", "Hotel", "Car", "Tour", "Restaurant"]
        },
        {"name": "confirmation_code", "field_type": "text", "required": false},
        {"name": "check_in", "field_type": "datetime", "required": false},
        {"name": "check_out", "field_type": "datetime", "required": false},
        {
          "name": "cost",
          "field_type": "currency",
          "required": false,
          "validation": {"currency_code": "USD", "precision": 14, "scale": 2}
        },
        {
          "name": "status",
          "field_type": "select",
          "required": false,
          "options": ["To Book", "Booked", "Cancelled"]
        },
        {"name": "link", "field_type": "url", "required": false}
      ]
    },
    {
      "ref": "packing_item",
      "name": "Packing Item",
      "description": "Something to bring",
      "field_definitions": [
        {"name": "name", "field_type": "text", "required": true},
        {
          "name": "trip",
          "field_type": "text",
          "reference_entity_type_ref": "trip",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "name"
        },
        {
          "name": "category",
          "field_type": "select",
          "required": false,
          "options": ["Clothes", "Toiletries", "Electronics", "Documents", "Health", "Other"]
        },
        {"name": "quantity", "field_type": "integer", "required": false},
        {"name": "packed", "field_type": "boolean", "required": false}
      ]
    }
  ],
  "relationships": [],
  "saved_views": [
    {
      "entity_type_ref": "trip",
      "name": "Trips",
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
      "entity_type_ref": "itinerary_item",
      "name": "Itinerary",
      "is_default": true,
      "config": {
        "viewMode": "calendar",
        "groupBy": null,
        "sortBy": "starts_at",
        "sortDir": "asc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "itinerary_item",
      "name": "Day by Day",
      "is_default": false,
      "config": {
        "viewMode": "table",
        "groupBy": "item_type",
        "sortBy": "starts_at",
        "sortDir": "asc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "booking",
      "name": "Bookings",
      "is_default": true,
      "config": {
        "viewMode": "board",
        "groupBy": "status",
        "sortBy": "check_in",
        "sortDir": "asc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "packing_item",
      "name": "Packing List",
      "is_default": true,
      "config": {
        "viewMode": "board",
        "groupBy": "category",
        "sortBy": "name",
        "sortDir": "asc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "packing_item",
      "name": "Still to Pack",
      "is_default": false,
      "config": {
        "viewMode": "table",
        "groupBy": "packed",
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
      "name": "Suggest Itinerary Item",
      "description": "Suggest an activity for a trip",
      "prompt_text": "Trip: {{Trip.name}} to {{Trip.destination}} from {{Trip.start_date}} to {{Trip.end_date}} for {{Trip.travelers}}.\nNotes: {{Trip.notes}}\n\nSuggest one memorable activity that fits this trip, with its location, a sensible time and an estimated cost.",
      "input_entity_type_refs": ["trip"],
      "output_entity_type_ref": "itinerary_item",
      "output_field_mappings": [{"field_name": "item_type", "mapping_type": "static", "value": "Activity"}]
    },
    {
      "name": "Packing Suggestion",
      "description": "Suggest something to pack",
      "prompt_text": "Trip to {{Trip.destination}} from {{Trip.start_date}} to {{Trip.end_date}}.\n\nSuggest one item that is easy to forget but important for this trip, with its category and quantity.",
      "input_entity_type_refs": ["trip"],
      "output_entity_type_ref": "packing_item",
      "output_field_mappings": [{"field_name": "packed", "mapping_type": "static", "value": false}]
    }
  ]
}$manifest$::jsonb,
true, '1.0'
WHERE NOT EXISTS (
    SELECT 1 FROM orchestration_blueprints WHERE is_system AND name = 'Travel Planner'
);

-- Job Search Tracker
INSERT INTO orchestration_blueprints (user_id, name, description, icon, category, manifest, is_system, version)
SELECT NULL, 'Job Search Tracker', 'Target companies, applications, contacts, interviews and offers of a job search.', NULL, 'career',
$manifest${
  "name": "Job Search Tracker",
  "description": "Target companies, applications, contacts, interviews and offers of a job search.",
  "version": "1.0",
  "icon": null,
  "category": "career",
  "entity_types": [
    {
      "ref": "target_company",
      "name": "Target Company",
      "description": "A company you would like to work for",
      "field_definitions": [
        {"name": "name", "field_type": "text", "required": true},
        {"name": "website", "field_type": "url", "required": false},
        {"name": "industry", "field_type": "text", "required": false},
        {
          "name": "size",
          "field_type": "select",
          "required": false,
          "options": ["Startup", "Scale-up", "Mid-size", "Enterprise"]
        },
        {"name": "interest", "field_type": "rating", "required": false, "validation": {"rating_max": 5}},
        {
          "name": "status",
          "field_type": "select",
          "required": false,
          "options": ["Researching", "Networking", "Applied", "Not a Fit"]
        },
        {"name": "notes", "field_type": "rich_text", "required": false}
      ]
    },
    {
      "ref": "application",
      "name": "Application",
      "description": "An application for a role",
      "field_definitions": [
        {"name": "role_title", "field_type": "text", "required": true},
        {
          "name": "company",
          "field_type": "text",
          "reference_entity_type_ref": "target_company",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "name"
        },
        {"name": "job_url", "field_type": "url", "required": false},
        {
          "name": "status",
          "field_type": "select",
          "required": false,
          "options": ["Draft", "Applied", "Screening", "Interviewing", "Offer", "Rejected", "Withdrawn"]
        },
        {"name": "applied_on", "field_type": "date", "required": false},
        {"name": "salary_range", "field_type": "range", "required": false},
        {"name": "resume_version", "field_type": "text", "required": false},
        {"name": "cover_letter", "field_type": "rich_text", "required": false}
      ]
    },
    {
      "ref": "contact",
      "name": "Contact",
      "description": "Someone in your network",
      "field_definitions": [
        {"name": "name", "field_type": "text", "required": true},
        {
          "name": "company",
          "field_type": "text",
          "reference_entity_type_ref": "target_company",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "name"
        },
        {"name": "role", "field_type": "text", "required": false},
        {"name": "email", "field_type": "email", "required": false},
        {"name": "linkedin", "field_type": "url", "required": false},
        {
          "name": "relationship",
          "field_type": "select",
          "required": false,
          "options": ["Cold", "Warm", "Referral", "Recruiter", "Former Colleague"]
        },
        {"name": "last_contacted", "field_type": "date", "required": false}
      ]
    },
    {
      "ref": "interview",
      "name": "Interview",
      "description": "An interview for an application",
      "field_definitions": [
        {"name": "title", "field_type": "text", "required": true},
        {
          "name": "application",
          "field_type": "text",
          "reference_entity_type_ref": "application",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "role_title"
        },
        {"name": "scheduled_at", "field_type": "datetime", "required": false},
        {
          "name": "round",
          "field_type": "select",
          "required": false,
          "options": ["Recruiter Screen", "Hiring Manager", "Technical", "Panel", "Final"]
        },
        {"name": "interviewers", "field_type": "tags", "required": false},
        {"name": "prep_notes", "field_type": "rich_text", "required": false},
        {
          "name": "outcome",
          "field_type": "select",
          "required": false,
          "options": ["Pending", "Passed", "Failed"]
        }
      ]
    },
    {
      "ref": "offer",
      "name": "Offer",
      "description": "An offer received",
      "field_definitions": [
        {"name": "title", "field_type": "text", "required": true},
        {
          "name": "application",
          "field_type": "text",
          "reference_entity_type_ref": "application",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "role_title"
        },
        {
          "name": "base_salary",
          "field_type": "currency",
          "required": false,
          "validation": {"currency_code": "USD", "precision": 14, "scale": 2}
        },
        {
          "name": "bonus",
          "field_type": "currency",
          "required": false,
          "validation": {"currency_code": "USD", "precision": 14, "scale": 2}
        },
        {"name": "equity", "field_type": "text", "required": false},
        {"name": "start_date", "field_type": "date", "required": false},
        {"name": "deadline", "field_type": "date", "required": false},
        {
          "name": "status",
          "field_type": "select",
          "required": false,
          "options": ["Received", "Negotiating", "Accepted", "Declined"]
        }
      ]
    }
  ],
  "relationships": [],
  "saved_views": [
    {
      "entity_type_ref": "target_company",
      "name": "Companies",
      "is_default": true,
      "config": {
        "viewMode": "board",
        "groupBy": "status",
        "sortBy": "interest",
        "sortDir": "desc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "target_company",
      "name": "Dream List",
      "is_default": false,
      "config": {
        "viewMode": "table",
        "groupBy": null,
        "sortBy": "interest",
        "sortDir": "desc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "application",
      "name": "Application Pipeline",
      "is_default": true,
      "config": {
        "viewMode": "board",
        "groupBy": "status",
        "sortBy": "applied_on",
        "sortDir": "desc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "application",
      "name": "All Applications",
      "is_default": false,
      "config": {
        "viewMode": "table",
        "groupBy": null,
        "sortBy": "applied_on",
        "sortDir": "desc",
        "hiddenColumns": ["cover_letter"],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "contact",
      "name": "Network",
      "is_default": true,
      "config": {
        "viewMode": "table",
        "groupBy": "relationship",
        "sortBy": "last_contacted",
        "sortDir": "asc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "interview",
      "name": "Interview Calendar",
      "is_default": true,
      "config": {
        "viewMode": "calendar",
        "groupBy": null,
        "sortBy": "scheduled_at",
        "sortDir": "asc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "interview",
      "name": "Interview Outcomes",
      "is_default": false,
      "config": {
        "viewMode": "board",
        "groupBy": "outcome",
        "sortBy": "scheduled_at",
        "sortDir": "desc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "offer",
      "name": "Offers",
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
      "entity_type_ref": "offer",
      "name": "Compare Offers",
      "is_default": false,
      "config": {
        "viewMode": "table",
        "groupBy": null,
        "sortBy": "base_salary",
        "sortDir": "desc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    }
  ],
  "templates": [
    {
      "name": "Draft Cover Letter",
      "description": "Tailor a cover letter to an application",
      "prompt_text": "Role: {{Application.role_title}}\nJob posting: {{Application.job_url}}\nCurrent draft: {{Application.cover_letter}}\n\nWrite a concise, specific cover letter for this role: why this company, the two most relevant achievements, and a confident close.",
      "input_entity_type_refs": ["application"],
      "output_entity_type_ref": "application",
      "output_field_mappings": []
    },
    {
      "name": "Interview Prep",
      "description": "Prepare notes for an interview",
      "prompt_text": "Interview: {{Interview.title}}, round {{Interview.round}}, with {{Interview.interviewers}} at {{Interview.scheduled_at}}.\n\nWrite prep notes: likely questions for this round, stories to tell, and questions to ask the interviewers.",
      "input_entity_type_refs": ["interview"],
      "output_entity_type_ref": "interview",
      "output_field_mappings": [{"field_name": "outcome", "mapping_type": "static", "value": "Pending"}]
    },
    {
      "name": "Research Company",
      "description": "Build a company brief",
      "prompt_text": "Company: {{Target Company.name}} ({{Target Company.website}}), industry {{Target Company.industry}}.\n\nWrite research notes: what the company does, its stage and size, recent news, culture signals and why it might or might not be a fit.",
      "input_entity_type_refs": ["target_company"],
      "output_entity_type_ref": "target_company",
      "output_field_mappings": []
    }
  ]
}$manifest$::jsonb,
true, '1.0'
WHERE NOT EXISTS (
    SELECT 1 FROM orchestration_blueprints WHERE is_system AND name = 'Job Search Tracker'
);

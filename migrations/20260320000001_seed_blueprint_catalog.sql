-- System blueprints of the catalogue, first wave: product, sales, research, planning, personal,
-- organisation and strategy starting points.
-- Each system blueprint is inserted only when no system blueprint of its name exists yet.
-- The manifests are in their present form (current field kinds, no icons), so the later
-- versions that upgrade or clean up seeded blueprints find nothing to change.

-- Customer Feedback Analyzer
INSERT INTO orchestration_blueprints (user_id, name, description, icon, category, manifest, is_system, version)
SELECT NULL, 'Customer Feedback Analyzer', 'Collect customer feedback, cluster it into themes and turn themes into action items.', NULL, 'product',
$manifest${
  "name": "Customer Feedback Analyzer",
  "description": "Collect customer feedback, cluster it into themes and turn themes into action items.",
  "version": "1.0",
  "icon": null,
  "category": "product",
  "entity_types": [
    {
      "ref": "feedback",
      "name": "Feedback",
      "description": "One piece of customer feedback from any channel",
      "field_definitions": [
        {"name": "summary", "field_type": "text", "required": true},
        {"name": "content", "field_type": "rich_text", "required": true},
        {
          "name": "channel",
          "field_type": "select",
          "required": false,
          "options": ["Email", "Support Ticket", "Survey", "Interview", "Social", "App Review", "Sales Call"]
        },
        {"name": "customer", "field_type": "text", "required": false},
        {"name": "customer_email", "field_type": "email", "required": false},
        {
          "name": "sentiment",
          "field_type": "select",
          "required": false,
          "options": ["Positive", "Neutral", "Negative", "Mixed"]
        },
        {
          "name": "theme",
          "field_type": "text",
          "reference_entity_type_ref": "theme",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "name"
        },
        {"name": "received_on", "field_type": "date", "required": false},
        {
          "name": "status",
          "field_type": "select",
          "required": false,
          "options": ["New", "Reviewed", "Linked", "Closed"]
        }
      ]
    },
    {
      "ref": "theme",
      "name": "Theme",
      "description": "A recurring topic across feedback",
      "field_definitions": [
        {"name": "name", "field_type": "text", "required": true},
        {"name": "description", "field_type": "rich_text", "required": false},
        {
          "name": "area",
          "field_type": "select",
          "required": false,
          "options": ["Onboarding", "Usability", "Performance", "Pricing", "Reliability", "Feature Request", "Support"]
        },
        {"name": "impact", "field_type": "select", "required": false, "options": ["Low", "Medium", "High"]},
        {"name": "mention_count", "field_type": "integer", "required": false},
        {
          "name": "status",
          "field_type": "select",
          "required": false,
          "options": ["Emerging", "Confirmed", "Addressed"]
        }
      ]
    },
    {
      "ref": "action_item",
      "name": "Action Item",
      "description": "A change the team commits to because of a theme",
      "field_definitions": [
        {"name": "title", "field_type": "text", "required": true},
        {"name": "description", "field_type": "rich_text", "required": false},
        {
          "name": "theme",
          "field_type": "text",
          "reference_entity_type_ref": "theme",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "name"
        },
        {"name": "owner", "field_type": "text", "required": false},
        {
          "name": "status",
          "field_type": "select",
          "required": false,
          "options": ["Proposed", "Planned", "In Progress", "Shipped", "Declined"]
        },
        {"name": "priority", "field_type": "select", "required": false, "options": ["Low", "Medium", "High"]},
        {"name": "due_date", "field_type": "date", "required": false}
      ]
    }
  ],
  "relationships": [],
  "saved_views": [
    {
      "entity_type_ref": "feedback",
      "name": "Feedback Inbox",
      "is_default": true,
      "config": {
        "viewMode": "table",
        "groupBy": "status",
        "sortBy": "received_on",
        "sortDir": "desc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "feedback",
      "name": "By Sentiment",
      "is_default": false,
      "config": {
        "viewMode": "board",
        "groupBy": "sentiment",
        "sortBy": "received_on",
        "sortDir": "desc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "theme",
      "name": "Themes",
      "is_default": true,
      "config": {
        "viewMode": "board",
        "groupBy": "status",
        "sortBy": "mention_count",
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
    }
  ],
  "templates": [
    {
      "name": "Classify Feedback",
      "description": "Derive a theme from a piece of feedback",
      "prompt_text": "Read this customer feedback.\nSummary: {{Feedback.summary}}\nContent: {{Feedback.content}}\nChannel: {{Feedback.channel}}\n\nName the underlying theme in a few words, describe it in one or two sentences that would fit other customers with the same concern, choose its product area and estimate its impact.",
      "input_entity_type_refs": ["feedback"],
      "output_entity_type_ref": "theme",
      "output_field_mappings": [
        {"field_name": "status", "mapping_type": "static", "value": "Emerging"},
        {"field_name": "mention_count", "mapping_type": "static", "value": 1}
      ]
    },
    {
      "name": "Propose Action for Theme",
      "description": "Suggest a concrete response to a theme",
      "prompt_text": "Customers keep raising the theme \"{{Theme.name}}\": {{Theme.description}} (area: {{Theme.area}}, impact: {{Theme.impact}}).\n\nPropose one concrete, shippable action that addresses it: a short title, a description of the change and why it helps, and a priority.",
      "input_entity_type_refs": ["theme"],
      "output_entity_type_ref": "action_item",
      "output_field_mappings": [{"field_name": "status", "mapping_type": "static", "value": "Proposed"}]
    }
  ]
}$manifest$::jsonb,
true, '1.0'
WHERE NOT EXISTS (
    SELECT 1 FROM orchestration_blueprints WHERE is_system AND name = 'Customer Feedback Analyzer'
);

-- Sales Pipeline
INSERT INTO orchestration_blueprints (user_id, name, description, icon, category, manifest, is_system, version)
SELECT NULL, 'Sales Pipeline', 'Track contacts, deals through their stages and the activities that move them.', NULL, 'sales',
$manifest${
  "name": "Sales Pipeline",
  "description": "Track contacts, deals through their stages and the activities that move them.",
  "version": "1.0",
  "icon": null,
  "category": "sales",
  "entity_types": [
    {
      "ref": "contact",
      "name": "Contact",
      "description": "A person at a prospect or customer",
      "field_definitions": [
        {"name": "name", "field_type": "text", "required": true},
        {"name": "company", "field_type": "text", "required": false},
        {"name": "title", "field_type": "text", "required": false},
        {"name": "email", "field_type": "email", "required": false},
        {"name": "phone", "field_type": "phone", "required": false},
        {"name": "linkedin", "field_type": "url", "required": false},
        {
          "name": "lifecycle",
          "field_type": "select",
          "required": false,
          "options": ["Lead", "Qualified", "Customer", "Churned"]
        },
        {"name": "notes", "field_type": "rich_text", "required": false}
      ]
    },
    {
      "ref": "deal",
      "name": "Deal",
      "description": "A sales opportunity",
      "field_definitions": [
        {"name": "name", "field_type": "text", "required": true},
        {
          "name": "contact",
          "field_type": "text",
          "reference_entity_type_ref": "contact",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "name"
        },
        {
          "name": "stage",
          "field_type": "select",
          "required": false,
          "options": ["Prospecting", "Qualification", "Proposal", "Negotiation", "Closed Won", "Closed Lost"]
        },
        {
          "name": "value",
          "field_type": "currency",
          "required": false,
          "validation": {"currency_code": "USD", "precision": 14, "scale": 2}
        },
        {
          "name": "probability",
          "field_type": "percentage",
          "required": false,
          "validation": {"min": 0.0, "max": 100.0}
        },
        {"name": "expected_close", "field_type": "date", "required": false},
        {
          "name": "source",
          "field_type": "select",
          "required": false,
          "options": ["Inbound", "Outbound", "Referral", "Partner", "Event"]
        },
        {"name": "next_step", "field_type": "text", "required": false},
        {"name": "lost_reason", "field_type": "text", "required": false}
      ]
    },
    {
      "ref": "activity",
      "name": "Activity",
      "description": "A call, meeting or e-mail with a contact",
      "field_definitions": [
        {"name": "subject", "field_type": "text", "required": true},
        {
          "name": "activity_type",
          "field_type": "select",
          "required": false,
          "options": ["Call", "Meeting", "Email", "Demo", "Follow-up"]
        },
        {
          "name": "contact",
          "field_type": "text",
          "reference_entity_type_ref": "contact",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "name"
        },
        {
          "name": "deal",
          "field_type": "text",
          "reference_entity_type_ref": "deal",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "name"
        },
        {"name": "occurred_at", "field_type": "datetime", "required": false},
        {"name": "outcome", "field_type": "rich_text", "required": false},
        {"name": "follow_up_on", "field_type": "date", "required": false}
      ]
    }
  ],
  "relationships": [],
  "saved_views": [
    {
      "entity_type_ref": "contact",
      "name": "All Contacts",
      "is_default": true,
      "config": {
        "viewMode": "table",
        "groupBy": "lifecycle",
        "sortBy": "name",
        "sortDir": "asc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "deal",
      "name": "Pipeline",
      "is_default": true,
      "config": {
        "viewMode": "board",
        "groupBy": "stage",
        "sortBy": "value",
        "sortDir": "desc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "deal",
      "name": "Closing Soon",
      "is_default": false,
      "config": {
        "viewMode": "table",
        "groupBy": null,
        "sortBy": "expected_close",
        "sortDir": "asc",
        "hiddenColumns": ["lost_reason"],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "activity",
      "name": "Activity Log",
      "is_default": true,
      "config": {
        "viewMode": "table",
        "groupBy": "activity_type",
        "sortBy": "occurred_at",
        "sortDir": "desc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "activity",
      "name": "Follow-ups",
      "is_default": false,
      "config": {
        "viewMode": "calendar",
        "groupBy": null,
        "sortBy": "follow_up_on",
        "sortDir": "asc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    }
  ],
  "templates": [
    {
      "name": "Plan Next Activity",
      "description": "Suggest the next touchpoint for a deal",
      "prompt_text": "Deal: {{Deal.name}} at stage {{Deal.stage}}, worth {{Deal.value}}, expected to close {{Deal.expected_close}}.\nCurrent next step: {{Deal.next_step}}\n\nPlan the single next activity that most increases the chance of winning: its subject, the kind of activity, what it should achieve, and a follow-up date.",
      "input_entity_type_refs": ["deal"],
      "output_entity_type_ref": "activity",
      "output_field_mappings": [{"field_name": "activity_type", "mapping_type": "static", "value": "Follow-up"}]
    }
  ]
}$manifest$::jsonb,
true, '1.0'
WHERE NOT EXISTS (
    SELECT 1 FROM orchestration_blueprints WHERE is_system AND name = 'Sales Pipeline'
);

-- Research Literature Review
INSERT INTO orchestration_blueprints (user_id, name, description, icon, category, manifest, is_system, version)
SELECT NULL, 'Research Literature Review', 'Read papers, extract their claims, find the gaps and write synthesis notes.', NULL, 'research',
$manifest${
  "name": "Research Literature Review",
  "description": "Read papers, extract their claims, find the gaps and write synthesis notes.",
  "version": "1.0",
  "icon": null,
  "category": "research",
  "entity_types": [
    {
      "ref": "paper",
      "name": "Paper",
      "description": "A publication under review",
      "field_definitions": [
        {"name": "title", "field_type": "text", "required": true},
        {"name": "authors", "field_type": "text", "required": false},
        {"name": "year", "field_type": "integer", "required": false},
        {"name": "venue", "field_type": "text", "required": false},
        {"name": "doi", "field_type": "text", "required": false},
        {"name": "url", "field_type": "url", "required": false},
        {"name": "abstract", "field_type": "rich_text", "required": false},
        {
          "name": "status",
          "field_type": "select",
          "required": false,
          "options": ["To Read", "Reading", "Read", "Summarized"]
        },
        {"name": "relevance", "field_type": "rating", "required": false, "validation": {"rating_max": 5}},
        {"name": "keywords", "field_type": "tags", "required": false}
      ]
    },
    {
      "ref": "claim",
      "name": "Claim",
      "description": "A finding or argument made by a paper",
      "field_definitions": [
        {"name": "statement", "field_type": "text", "required": true},
        {
          "name": "paper",
          "field_type": "text",
          "reference_entity_type_ref": "paper",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "title"
        },
        {
          "name": "evidence_strength",
          "field_type": "select",
          "required": false,
          "options": ["Weak", "Moderate", "Strong"]
        },
        {
          "name": "method",
          "field_type": "select",
          "required": false,
          "options": ["Experiment", "Survey", "Case Study", "Meta-analysis", "Theoretical", "Simulation"]
        },
        {"name": "page", "field_type": "text", "required": false},
        {"name": "quote", "field_type": "rich_text", "required": false}
      ]
    },
    {
      "ref": "gap",
      "name": "Gap",
      "description": "An open question the literature leaves unanswered",
      "field_definitions": [
        {"name": "question", "field_type": "text", "required": true},
        {"name": "description", "field_type": "rich_text", "required": false},
        {
          "name": "related_claims",
          "field_type": "text",
          "reference_entity_type_ref": "claim",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "statement"
        },
        {
          "name": "importance",
          "field_type": "select",
          "required": false,
          "options": ["Low", "Medium", "High"]
        },
        {
          "name": "status",
          "field_type": "select",
          "required": false,
          "options": ["Open", "Investigating", "Addressed"]
        }
      ]
    },
    {
      "ref": "synthesis",
      "name": "Synthesis Note",
      "description": "A note that connects claims across papers",
      "field_definitions": [
        {"name": "title", "field_type": "text", "required": true},
        {"name": "body", "field_type": "rich_text", "required": false},
        {
          "name": "papers",
          "field_type": "text",
          "reference_entity_type_ref": "paper",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "title"
        },
        {
          "name": "claims",
          "field_type": "text",
          "reference_entity_type_ref": "claim",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "statement"
        },
        {"name": "status", "field_type": "select", "required": false, "options": ["Draft", "Review", "Final"]}
      ]
    }
  ],
  "relationships": [],
  "saved_views": [
    {
      "entity_type_ref": "paper",
      "name": "Reading List",
      "is_default": true,
      "config": {
        "viewMode": "board",
        "groupBy": "status",
        "sortBy": "relevance",
        "sortDir": "desc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "paper",
      "name": "Bibliography",
      "is_default": false,
      "config": {
        "viewMode": "table",
        "groupBy": null,
        "sortBy": "year",
        "sortDir": "desc",
        "hiddenColumns": ["abstract"],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "claim",
      "name": "Claims",
      "is_default": true,
      "config": {
        "viewMode": "table",
        "groupBy": "evidence_strength",
        "sortBy": "created_at",
        "sortDir": "desc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "gap",
      "name": "Open Gaps",
      "is_default": true,
      "config": {
        "viewMode": "board",
        "groupBy": "status",
        "sortBy": "importance",
        "sortDir": "desc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "synthesis",
      "name": "Synthesis Notes",
      "is_default": true,
      "config": {
        "viewMode": "table",
        "groupBy": "status",
        "sortBy": "updated_at",
        "sortDir": "desc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    }
  ],
  "templates": [
    {
      "name": "Extract Key Claim",
      "description": "Pull the central claim out of a paper",
      "prompt_text": "Paper: {{Paper.title}} ({{Paper.authors}}, {{Paper.year}})\nAbstract: {{Paper.abstract}}\n\nState the paper's central claim as one precise sentence, name the method that supports it and rate how strong the evidence is. Quote the abstract where it states the claim.",
      "input_entity_type_refs": ["paper"],
      "output_entity_type_ref": "claim",
      "output_field_mappings": []
    },
    {
      "name": "Identify Research Gap",
      "description": "Find the open question a claim leaves",
      "prompt_text": "Claim: {{Claim.statement}}\nMethod: {{Claim.method}}\nEvidence strength: {{Claim.evidence_strength}}\n\nWhat important question does this claim leave open? Phrase it as a research question, explain why it matters and rate its importance.",
      "input_entity_type_refs": ["claim"],
      "output_entity_type_ref": "gap",
      "output_field_mappings": [{"field_name": "status", "mapping_type": "static", "value": "Open"}]
    }
  ]
}$manifest$::jsonb,
true, '1.0'
WHERE NOT EXISTS (
    SELECT 1 FROM orchestration_blueprints WHERE is_system AND name = 'Research Literature Review'
);

-- Event Planning Coordinator
INSERT INTO orchestration_blueprints (user_id, name, description, icon, category, manifest, is_system, version)
SELECT NULL, 'Event Planning Coordinator', 'Plan an event: guests and RSVPs, vendors, tasks and the budget.', NULL, 'planning',
$manifest${
  "name": "Event Planning Coordinator",
  "description": "Plan an event: guests and RSVPs, vendors, tasks and the budget.",
  "version": "1.0",
  "icon": null,
  "category": "planning",
  "entity_types": [
    {
      "ref": "guest",
      "name": "Guest",
      "description": "A person invited to the event",
      "field_definitions": [
        {"name": "name", "field_type": "text", "required": true},
        {"name": "email", "field_type": "email", "required": false},
        {"name": "phone", "field_type": "phone", "required": false},
        {
          "name": "rsvp",
          "field_type": "select",
          "required": false,
          "options": ["Invited", "Attending", "Maybe", "Declined"]
        },
        {"name": "plus_ones", "field_type": "integer", "required": false},
        {
          "name": "dietary_needs",
          "field_type": "multi_select",
          "required": false,
          "options": ["None", "Vegetarian", "Vegan", "Gluten-free", "Nut allergy", "Halal", "Kosher"]
        },
        {"name": "table_number", "field_type": "integer", "required": false},
        {"name": "notes", "field_type": "text", "required": false}
      ]
    },
    {
      "ref": "vendor",
      "name": "Vendor",
      "description": "A supplier of a service for the event",
      "field_definitions": [
        {"name": "name", "field_type": "text", "required": true},
        {
          "name": "service",
          "field_type": "select",
          "required": false,
          "options": ["Venue", "Catering", "Photography", "Music", "Decor", "Transport", "Rentals"]
        },
        {"name": "contact_name", "field_type": "text", "required": false},
        {"name": "email", "field_type": "email", "required": false},
        {"name": "phone", "field_type": "phone", "required": false},
        {
          "name": "quote",
          "field_type": "currency",
          "required": false,
          "validation": {"currency_code": "USD", "precision": 14, "scale": 2}
        },
        {
          "name": "status",
          "field_type": "select",
          "required": false,
          "options": ["Researching", "Quoted", "Booked", "Paid"]
        },
        {"name": "contract", "field_type": "file_url", "required": false}
      ]
    },
    {
      "ref": "task",
      "name": "Task",
      "description": "Something to get done before the event",
      "field_definitions": [
        {"name": "title", "field_type": "text", "required": true},
        {
          "name": "status",
          "field_type": "select",
          "required": false,
          "options": ["Todo", "In Progress", "Done"]
        },
        {"name": "owner", "field_type": "text", "required": false},
        {"name": "due_date", "field_type": "date", "required": false},
        {
          "name": "vendor",
          "field_type": "text",
          "reference_entity_type_ref": "vendor",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "name"
        },
        {"name": "priority", "field_type": "select", "required": false, "options": ["Low", "Medium", "High"]}
      ]
    },
    {
      "ref": "budget_line",
      "name": "Budget Line",
      "description": "One planned and actual cost",
      "field_definitions": [
        {"name": "item", "field_type": "text", "required": true},
        {
          "name": "category",
          "field_type": "select",
          "required": false,
          "options": ["Venue", "Food & Drink", "Entertainment", "Decor", "Travel", "Other"]
        },
        {
          "name": "estimated",
          "field_type": "currency",
          "required": false,
          "validation": {"currency_code": "USD", "precision": 14, "scale": 2}
        },
        {
          "name": "actual",
          "field_type": "currency",
          "required": false,
          "validation": {"currency_code": "USD", "precision": 14, "scale": 2}
        },
        {
          "name": "vendor",
          "field_type": "text",
          "reference_entity_type_ref": "vendor",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "name"
        },
        {"name": "paid", "field_type": "boolean", "required": false}
      ]
    }
  ],
  "relationships": [],
  "saved_views": [
    {
      "entity_type_ref": "guest",
      "name": "Guest List",
      "is_default": true,
      "config": {
        "viewMode": "table",
        "groupBy": "rsvp",
        "sortBy": "name",
        "sortDir": "asc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "guest",
      "name": "RSVP Board",
      "is_default": false,
      "config": {
        "viewMode": "board",
        "groupBy": "rsvp",
        "sortBy": "name",
        "sortDir": "asc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "vendor",
      "name": "Vendors",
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
      "entity_type_ref": "task",
      "name": "Timeline",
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
      "entity_type_ref": "budget_line",
      "name": "Budget",
      "is_default": true,
      "config": {
        "viewMode": "table",
        "groupBy": "category",
        "sortBy": "estimated",
        "sortDir": "desc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    }
  ],
  "templates": [
    {
      "name": "Vendor Follow-up Task",
      "description": "Create the next task for a vendor",
      "prompt_text": "Vendor {{Vendor.name}} provides {{Vendor.service}} and is at status {{Vendor.status}} with a quote of {{Vendor.quote}}.\n\nWrite the next task needed to move this vendor to booked and paid: a clear title, an owner role and a sensible priority.",
      "input_entity_type_refs": ["vendor"],
      "output_entity_type_ref": "task",
      "output_field_mappings": [{"field_name": "status", "mapping_type": "static", "value": "Todo"}]
    }
  ]
}$manifest$::jsonb,
true, '1.0'
WHERE NOT EXISTS (
    SELECT 1 FROM orchestration_blueprints WHERE is_system AND name = 'Event Planning Coordinator'
);

-- Product Launch Checklist
INSERT INTO orchestration_blueprints (user_id, name, description, icon, category, manifest, is_system, version)
SELECT NULL, 'Product Launch Checklist', 'Coordinate a launch across workstreams, checklist items, risks and success metrics.', NULL, 'product',
$manifest${
  "name": "Product Launch Checklist",
  "description": "Coordinate a launch across workstreams, checklist items, risks and success metrics.",
  "version": "1.0",
  "icon": null,
  "category": "product",
  "entity_types": [
    {
      "ref": "launch",
      "name": "Launch",
      "description": "A product or feature launch",
      "field_definitions": [
        {"name": "name", "field_type": "text", "required": true},
        {"name": "description", "field_type": "rich_text", "required": false},
        {"name": "launch_date", "field_type": "date", "required": false},
        {"name": "tier", "field_type": "select", "required": false, "options": ["Tier 1", "Tier 2", "Tier 3"]},
        {
          "name": "status",
          "field_type": "select",
          "required": false,
          "options": ["Planning", "In Progress", "Launched", "Retrospective"]
        },
        {"name": "owner", "field_type": "text", "required": false},
        {"name": "goals", "field_type": "rich_text", "required": false}
      ]
    },
    {
      "ref": "workstream",
      "name": "Workstream",
      "description": "A team's part of a launch",
      "field_definitions": [
        {"name": "name", "field_type": "text", "required": true},
        {
          "name": "launch",
          "field_type": "text",
          "reference_entity_type_ref": "launch",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "name"
        },
        {
          "name": "team",
          "field_type": "select",
          "required": false,
          "options": ["Engineering", "Marketing", "Sales", "Support", "Legal", "Design", "Operations"]
        },
        {"name": "lead", "field_type": "text", "required": false},
        {
          "name": "status",
          "field_type": "select",
          "required": false,
          "options": ["Not Started", "On Track", "At Risk", "Done"]
        }
      ]
    },
    {
      "ref": "checklist_item",
      "name": "Checklist Item",
      "description": "One thing that must be true before launch",
      "field_definitions": [
        {"name": "title", "field_type": "text", "required": true},
        {
          "name": "workstream",
          "field_type": "text",
          "reference_entity_type_ref": "workstream",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "name"
        },
        {"name": "owner", "field_type": "text", "required": false},
        {"name": "due_date", "field_type": "date", "required": false},
        {
          "name": "status",
          "field_type": "select",
          "required": false,
          "options": ["Todo", "In Progress", "Done", "Skipped"]
        },
        {"name": "blocking", "field_type": "boolean", "required": false}
      ]
    },
    {
      "ref": "risk",
      "name": "Risk",
      "description": "Something that could hurt the launch",
      "field_definitions": [
        {"name": "title", "field_type": "text", "required": true},
        {
          "name": "launch",
          "field_type": "text",
          "reference_entity_type_ref": "launch",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "name"
        },
        {"name": "description", "field_type": "rich_text", "required": false},
        {
          "name": "likelihood",
          "field_type": "select",
          "required": false,
          "options": ["Low", "Medium", "High"]
        },
        {"name": "impact", "field_type": "select", "required": false, "options": ["Low", "Medium", "High"]},
        {"name": "mitigation", "field_type": "rich_text", "required": false},
        {
          "name": "status",
          "field_type": "select",
          "required": false,
          "options": ["Open", "Mitigated", "Accepted", "Occurred"]
        }
      ]
    },
    {
      "ref": "launch_metric",
      "name": "Launch Metric",
      "description": "A success measure of the launch",
      "field_definitions": [
        {"name": "name", "field_type": "text", "required": true},
        {
          "name": "launch",
          "field_type": "text",
          "reference_entity_type_ref": "launch",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "name"
        },
        {"name": "target", "field_type": "number", "required": false},
        {"name": "actual", "field_type": "number", "required": false},
        {"name": "unit", "field_type": "text", "required": false},
        {"name": "measured_on", "field_type": "date", "required": false}
      ]
    }
  ],
  "relationships": [],
  "saved_views": [
    {
      "entity_type_ref": "launch",
      "name": "Launches",
      "is_default": true,
      "config": {
        "viewMode": "board",
        "groupBy": "status",
        "sortBy": "launch_date",
        "sortDir": "asc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "workstream",
      "name": "Workstreams",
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
      "entity_type_ref": "checklist_item",
      "name": "Checklist",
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
      "entity_type_ref": "checklist_item",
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
      "entity_type_ref": "risk",
      "name": "Risk Register",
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
      "entity_type_ref": "launch_metric",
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
    }
  ],
  "templates": [
    {
      "name": "Identify Launch Risks",
      "description": "Name the biggest risk of a launch",
      "prompt_text": "Launch: {{Launch.name}} ({{Launch.tier}}) on {{Launch.launch_date}}.\nDescription: {{Launch.description}}\nGoals: {{Launch.goals}}\n\nIdentify the most serious risk to this launch. Give it a short title, describe how it could happen, rate likelihood and impact, and propose a mitigation.",
      "input_entity_type_refs": ["launch"],
      "output_entity_type_ref": "risk",
      "output_field_mappings": [{"field_name": "status", "mapping_type": "static", "value": "Open"}]
    }
  ]
}$manifest$::jsonb,
true, '1.0'
WHERE NOT EXISTS (
    SELECT 1 FROM orchestration_blueprints WHERE is_system AND name = 'Product Launch Checklist'
);

-- Habit & Wellness Tracker
INSERT INTO orchestration_blueprints (user_id, name, description, icon, category, manifest, is_system, version)
SELECT NULL, 'Habit & Wellness Tracker', 'Build habits, log how each day went and reflect every week.', NULL, 'personal',
$manifest${
  "name": "Habit & Wellness Tracker",
  "description": "Build habits, log how each day went and reflect every week.",
  "version": "1.0",
  "icon": null,
  "category": "personal",
  "entity_types": [
    {
      "ref": "habit",
      "name": "Habit",
      "description": "A behaviour you want to build or keep",
      "field_definitions": [
        {"name": "name", "field_type": "text", "required": true},
        {
          "name": "area",
          "field_type": "select",
          "required": false,
          "options": ["Sleep", "Movement", "Nutrition", "Mind", "Social", "Learning", "Work"]
        },
        {
          "name": "frequency",
          "field_type": "select",
          "required": false,
          "options": ["Daily", "Weekdays", "3x per Week", "Weekly"]
        },
        {"name": "target_per_week", "field_type": "integer", "required": false},
        {"name": "cue", "field_type": "text", "required": false},
        {
          "name": "status",
          "field_type": "select",
          "required": false,
          "options": ["Building", "Established", "Paused", "Dropped"]
        }
      ]
    },
    {
      "ref": "daily_log",
      "name": "Daily Log",
      "description": "How one day went",
      "field_definitions": [
        {"name": "date", "field_type": "date", "required": true},
        {"name": "mood", "field_type": "rating", "required": false, "validation": {"rating_max": 5}},
        {"name": "energy", "field_type": "rating", "required": false, "validation": {"rating_max": 5}},
        {"name": "sleep_hours", "field_type": "number", "required": false},
        {"name": "steps", "field_type": "integer", "required": false},
        {"name": "water_glasses", "field_type": "integer", "required": false},
        {"name": "notes", "field_type": "rich_text", "required": false}
      ]
    },
    {
      "ref": "habit_entry",
      "name": "Habit Entry",
      "description": "One completion of a habit",
      "field_definitions": [
        {"name": "label", "field_type": "text", "required": true},
        {
          "name": "habit",
          "field_type": "text",
          "reference_entity_type_ref": "habit",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "name"
        },
        {"name": "date", "field_type": "date", "required": true},
        {"name": "done", "field_type": "boolean", "required": false},
        {"name": "duration", "field_type": "duration", "required": false},
        {"name": "note", "field_type": "text", "required": false}
      ]
    },
    {
      "ref": "weekly_reflection",
      "name": "Weekly Reflection",
      "description": "A look back at the week",
      "field_definitions": [
        {"name": "week_of", "field_type": "date", "required": true},
        {"name": "wins", "field_type": "rich_text", "required": false},
        {"name": "struggles", "field_type": "rich_text", "required": false},
        {"name": "focus_next_week", "field_type": "rich_text", "required": false},
        {"name": "overall", "field_type": "rating", "required": false, "validation": {"rating_max": 5}}
      ]
    }
  ],
  "relationships": [],
  "saved_views": [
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
    },
    {
      "entity_type_ref": "daily_log",
      "name": "Days",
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
      "entity_type_ref": "daily_log",
      "name": "Mood Calendar",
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
      "entity_type_ref": "habit_entry",
      "name": "Entries",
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
      "entity_type_ref": "habit_entry",
      "name": "Entry Calendar",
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
      "entity_type_ref": "weekly_reflection",
      "name": "Reflections",
      "is_default": true,
      "config": {
        "viewMode": "table",
        "groupBy": null,
        "sortBy": "week_of",
        "sortDir": "desc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    }
  ],
  "templates": [
    {
      "name": "Weekly Reflection from Log",
      "description": "Draft a reflection from a day's log",
      "prompt_text": "Here is a daily log: date {{Daily Log.date}}, mood {{Daily Log.mood}}/5, energy {{Daily Log.energy}}/5, sleep {{Daily Log.sleep_hours}} hours, steps {{Daily Log.steps}}.\nNotes: {{Daily Log.notes}}\n\nDraft a short, kind weekly reflection: the wins worth keeping, what was hard, and one focus for next week.",
      "input_entity_type_refs": ["daily_log"],
      "output_entity_type_ref": "weekly_reflection",
      "output_field_mappings": []
    }
  ]
}$manifest$::jsonb,
true, '1.0'
WHERE NOT EXISTS (
    SELECT 1 FROM orchestration_blueprints WHERE is_system AND name = 'Habit & Wellness Tracker'
);

-- Inventory & Collection Manager
INSERT INTO orchestration_blueprints (user_id, name, description, icon, category, manifest, is_system, version)
SELECT NULL, 'Inventory & Collection Manager', 'Catalogue what you own, keep a wish list and track what you lend out.', NULL, 'organization',
$manifest${
  "name": "Inventory & Collection Manager",
  "description": "Catalogue what you own, keep a wish list and track what you lend out.",
  "version": "1.0",
  "icon": null,
  "category": "organization",
  "entity_types": [
    {
      "ref": "item",
      "name": "Item",
      "description": "Something you own",
      "field_definitions": [
        {"name": "name", "field_type": "text", "required": true},
        {
          "name": "category",
          "field_type": "select",
          "required": false,
          "options": ["Books", "Electronics", "Tools", "Games", "Music", "Art", "Clothing", "Other"]
        },
        {"name": "location", "field_type": "text", "required": false},
        {
          "name": "condition",
          "field_type": "select",
          "required": false,
          "options": ["New", "Good", "Fair", "Poor"]
        },
        {"name": "purchase_date", "field_type": "date", "required": false},
        {
          "name": "purchase_price",
          "field_type": "currency",
          "required": false,
          "validation": {"currency_code": "USD", "precision": 14, "scale": 2}
        },
        {
          "name": "estimated_value",
          "field_type": "currency",
          "required": false,
          "validation": {"currency_code": "USD", "precision": 14, "scale": 2}
        },
        {"name": "serial_number", "field_type": "text", "required": false},
        {"name": "photo", "field_type": "image_url", "required": false},
        {"name": "tags", "field_type": "tags", "required": false}
      ]
    },
    {
      "ref": "wish_list",
      "name": "Wish List",
      "description": "Something you want to acquire",
      "field_definitions": [
        {"name": "name", "field_type": "text", "required": true},
        {
          "name": "category",
          "field_type": "select",
          "required": false,
          "options": ["Books", "Electronics", "Tools", "Games", "Music", "Art", "Clothing", "Other"]
        },
        {"name": "priority", "field_type": "select", "required": false, "options": ["Low", "Medium", "High"]},
        {
          "name": "target_price",
          "field_type": "currency",
          "required": false,
          "validation": {"currency_code": "USD", "precision": 14, "scale": 2}
        },
        {"name": "link", "field_type": "url", "required": false},
        {
          "name": "status",
          "field_type": "select",
          "required": false,
          "options": ["Wanted", "Watching", "Bought"]
        }
      ]
    },
    {
      "ref": "lending",
      "name": "Lending",
      "description": "An item lent to someone",
      "field_definitions": [
        {"name": "label", "field_type": "text", "required": true},
        {
          "name": "item",
          "field_type": "text",
          "reference_entity_type_ref": "item",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "name"
        },
        {"name": "borrower", "field_type": "text", "required": true},
        {"name": "lent_on", "field_type": "date", "required": false},
        {"name": "due_back", "field_type": "date", "required": false},
        {
          "name": "status",
          "field_type": "select",
          "required": false,
          "options": ["Out", "Returned", "Overdue", "Lost"]
        }
      ]
    }
  ],
  "relationships": [],
  "saved_views": [
    {
      "entity_type_ref": "item",
      "name": "Inventory",
      "is_default": true,
      "config": {
        "viewMode": "table",
        "groupBy": "category",
        "sortBy": "name",
        "sortDir": "asc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "item",
      "name": "By Location",
      "is_default": false,
      "config": {
        "viewMode": "table",
        "groupBy": null,
        "sortBy": "location",
        "sortDir": "asc",
        "hiddenColumns": ["serial_number"],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "wish_list",
      "name": "Wish List",
      "is_default": true,
      "config": {
        "viewMode": "board",
        "groupBy": "priority",
        "sortBy": "target_price",
        "sortDir": "asc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "wish_list",
      "name": "Bought",
      "is_default": false,
      "config": {
        "viewMode": "table",
        "groupBy": "status",
        "sortBy": "updated_at",
        "sortDir": "desc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "lending",
      "name": "On Loan",
      "is_default": true,
      "config": {
        "viewMode": "board",
        "groupBy": "status",
        "sortBy": "due_back",
        "sortDir": "asc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "lending",
      "name": "Due Back",
      "is_default": false,
      "config": {
        "viewMode": "calendar",
        "groupBy": null,
        "sortBy": "due_back",
        "sortDir": "asc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    }
  ],
  "templates": [
    {
      "name": "Wish List Entry from Item",
      "description": "Suggest an upgrade or companion for an item",
      "prompt_text": "I own {{Item.name}} ({{Item.category}}), in {{Item.condition}} condition, bought on {{Item.purchase_date}}.\n\nSuggest one item worth adding to my wish list because of it: a replacement, an upgrade or a companion piece, with a realistic target price and a priority.",
      "input_entity_type_refs": ["item"],
      "output_entity_type_ref": "wish_list",
      "output_field_mappings": [{"field_name": "status", "mapping_type": "static", "value": "Wanted"}]
    }
  ]
}$manifest$::jsonb,
true, '1.0'
WHERE NOT EXISTS (
    SELECT 1 FROM orchestration_blueprints WHERE is_system AND name = 'Inventory & Collection Manager'
);

-- Competitive Intelligence Tracker
INSERT INTO orchestration_blueprints (user_id, name, description, icon, category, manifest, is_system, version)
SELECT NULL, 'Competitive Intelligence Tracker', 'Watch competitors, log the signals they send and distil them into insights.', NULL, 'strategy',
$manifest${
  "name": "Competitive Intelligence Tracker",
  "description": "Watch competitors, log the signals they send and distil them into insights.",
  "version": "1.0",
  "icon": null,
  "category": "strategy",
  "entity_types": [
    {
      "ref": "competitor",
      "name": "Competitor",
      "description": "A company competing for the same customers",
      "field_definitions": [
        {"name": "name", "field_type": "text", "required": true},
        {"name": "website", "field_type": "url", "required": false},
        {
          "name": "segment",
          "field_type": "select",
          "required": false,
          "options": ["Direct", "Indirect", "Emerging", "Substitute"]
        },
        {
          "name": "threat_level",
          "field_type": "select",
          "required": false,
          "options": ["Low", "Medium", "High"]
        },
        {"name": "strengths", "field_type": "rich_text", "required": false},
        {"name": "weaknesses", "field_type": "rich_text", "required": false},
        {"name": "pricing", "field_type": "text", "required": false}
      ]
    },
    {
      "ref": "signal",
      "name": "Signal",
      "description": "An observed move or piece of news",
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
          "name": "signal_type",
          "field_type": "select",
          "required": false,
          "options": ["Product", "Pricing", "Hiring", "Funding", "Partnership", "Marketing", "Leadership"]
        },
        {"name": "source_url", "field_type": "url", "required": false},
        {"name": "observed_on", "field_type": "date", "required": false},
        {"name": "details", "field_type": "rich_text", "required": false},
        {
          "name": "status",
          "field_type": "select",
          "required": false,
          "options": ["New", "Analyzed", "Archived"]
        }
      ]
    },
    {
      "ref": "insight",
      "name": "Insight",
      "description": "What the signals mean for us",
      "field_definitions": [
        {"name": "title", "field_type": "text", "required": true},
        {"name": "summary", "field_type": "rich_text", "required": false},
        {
          "name": "signals",
          "field_type": "text",
          "reference_entity_type_ref": "signal",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "headline"
        },
        {
          "name": "competitor",
          "field_type": "text",
          "reference_entity_type_ref": "competitor",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "name"
        },
        {
          "name": "implication",
          "field_type": "select",
          "required": false,
          "options": ["Opportunity", "Threat", "Neutral"]
        },
        {"name": "recommended_action", "field_type": "rich_text", "required": false},
        {
          "name": "confidence",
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
      "entity_type_ref": "competitor",
      "name": "Competitors",
      "is_default": true,
      "config": {
        "viewMode": "board",
        "groupBy": "threat_level",
        "sortBy": "name",
        "sortDir": "asc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "signal",
      "name": "Signal Feed",
      "is_default": true,
      "config": {
        "viewMode": "table",
        "groupBy": "signal_type",
        "sortBy": "observed_on",
        "sortDir": "desc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "signal",
      "name": "Triage",
      "is_default": false,
      "config": {
        "viewMode": "board",
        "groupBy": "status",
        "sortBy": "observed_on",
        "sortDir": "desc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "insight",
      "name": "Insights",
      "is_default": true,
      "config": {
        "viewMode": "board",
        "groupBy": "implication",
        "sortBy": "created_at",
        "sortDir": "desc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "insight",
      "name": "All Insights",
      "is_default": false,
      "config": {
        "viewMode": "table",
        "groupBy": null,
        "sortBy": "confidence",
        "sortDir": "desc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    }
  ],
  "templates": [
    {
      "name": "Analyze Signal",
      "description": "Turn a signal into an insight",
      "prompt_text": "Competitive signal: {{Signal.headline}} ({{Signal.signal_type}}, observed {{Signal.observed_on}}).\nDetails: {{Signal.details}}\n\nWhat does this tell us about the competitor's strategy, and what should we do? Write an insight with a title, a summary, whether it is an opportunity or a threat, a recommended action and your confidence.",
      "input_entity_type_refs": ["signal"],
      "output_entity_type_ref": "insight",
      "output_field_mappings": []
    }
  ]
}$manifest$::jsonb,
true, '1.0'
WHERE NOT EXISTS (
    SELECT 1 FROM orchestration_blueprints WHERE is_system AND name = 'Competitive Intelligence Tracker'
);

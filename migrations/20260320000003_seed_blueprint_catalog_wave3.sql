-- System blueprints of the catalogue, third wave: investment and compliance.
-- Each system blueprint is inserted only when no system blueprint of its name exists yet.
-- The manifests are in their present form (current field kinds, no icons), so the later
-- versions that upgrade or clean up seeded blueprints find nothing to change.

-- Investment Deal Pipeline
INSERT INTO orchestration_blueprints (user_id, name, description, icon, category, manifest, is_system, version)
SELECT NULL, 'Investment Deal Pipeline', 'Source and evaluate investments: targets, deals, contacts, due diligence findings and IC memos.', NULL, 'investment',
$manifest${
  "name": "Investment Deal Pipeline",
  "description": "Source and evaluate investments: targets, deals, contacts, due diligence findings and IC memos.",
  "version": "1.0",
  "icon": null,
  "category": "investment",
  "entity_types": [
    {
      "ref": "target_company",
      "name": "Target Company",
      "description": "A company that could be an investment",
      "field_definitions": [
        {"name": "name", "field_type": "text", "required": true},
        {"name": "website", "field_type": "url", "required": false},
        {
          "name": "sector",
          "field_type": "select",
          "required": false,
          "options": [
            "Software",
            "Healthcare",
            "Fintech",
            "Consumer",
            "Industrials",
            "Energy",
            "Real Estate",
            "Media",
            "Other"
          ]
        },
        {"name": "hq_location", "field_type": "text", "required": false},
        {
          "name": "revenue",
          "field_type": "currency",
          "required": false,
          "validation": {"currency_code": "USD", "precision": 14, "scale": 2}
        },
        {
          "name": "ebitda",
          "field_type": "currency",
          "required": false,
          "validation": {"currency_code": "USD", "precision": 14, "scale": 2}
        },
        {"name": "employees", "field_type": "integer", "required": false},
        {
          "name": "ownership",
          "field_type": "select",
          "required": false,
          "options": ["Founder-owned", "Family", "PE-backed", "VC-backed", "Public", "Corporate Carve-out"]
        },
        {"name": "fit_score", "field_type": "rating", "required": false, "validation": {"rating_max": 5}},
        {"name": "description", "field_type": "rich_text", "required": false}
      ]
    },
    {
      "ref": "deal",
      "name": "Deal",
      "description": "An investment opportunity in process",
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
        {
          "name": "stage",
          "field_type": "select",
          "required": false,
          "options": [
            "Sourced",
            "Screening",
            "NDA Signed",
            "IOI",
            "LOI",
            "Due Diligence",
            "IC Approval",
            "Closed",
            "Passed"
          ]
        },
        {
          "name": "deal_type",
          "field_type": "select",
          "required": false,
          "options": ["Buyout", "Growth Equity", "Minority", "Add-on", "Recapitalization"]
        },
        {
          "name": "enterprise_value",
          "field_type": "currency",
          "required": false,
          "validation": {"currency_code": "USD", "precision": 14, "scale": 2}
        },
        {
          "name": "equity_check",
          "field_type": "currency",
          "required": false,
          "validation": {"currency_code": "USD", "precision": 14, "scale": 2}
        },
        {
          "name": "ev_ebitda_multiple",
          "field_type": "decimal",
          "required": false,
          "validation": {"precision": 6, "scale": 2}
        },
        {
          "name": "source",
          "field_type": "select",
          "required": false,
          "options": ["Banker", "Proprietary", "Network", "Inbound"]
        },
        {"name": "deal_lead", "field_type": "text", "required": false},
        {"name": "next_milestone", "field_type": "date", "required": false},
        {"name": "pass_reason", "field_type": "text", "required": false}
      ]
    },
    {
      "ref": "deal_contact",
      "name": "Deal Contact",
      "description": "A person involved in a deal",
      "field_definitions": [
        {"name": "name", "field_type": "text", "required": true},
        {
          "name": "deal",
          "field_type": "text",
          "reference_entity_type_ref": "deal",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "name"
        },
        {"name": "organization", "field_type": "text", "required": false},
        {
          "name": "role",
          "field_type": "select",
          "required": false,
          "options": ["Founder", "CEO", "CFO", "Banker", "Advisor", "Lawyer", "Co-investor"]
        },
        {"name": "email", "field_type": "email", "required": false},
        {"name": "phone", "field_type": "phone", "required": false},
        {"name": "last_contacted", "field_type": "date", "required": false}
      ]
    },
    {
      "ref": "dd_finding",
      "name": "DD Finding",
      "description": "A due diligence finding",
      "field_definitions": [
        {"name": "title", "field_type": "text", "required": true},
        {
          "name": "deal",
          "field_type": "text",
          "reference_entity_type_ref": "deal",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "name"
        },
        {
          "name": "workstream",
          "field_type": "select",
          "required": false,
          "options": ["Commercial", "Financial", "Legal", "Tax", "Technology", "HR", "ESG", "Operations"]
        },
        {
          "name": "severity",
          "field_type": "select",
          "required": false,
          "options": ["Info", "Low", "Medium", "High", "Deal Breaker"]
        },
        {"name": "details", "field_type": "rich_text", "required": false},
        {"name": "mitigation", "field_type": "rich_text", "required": false},
        {
          "name": "status",
          "field_type": "select",
          "required": false,
          "options": ["Open", "Mitigated", "Accepted", "Closed"]
        }
      ]
    },
    {
      "ref": "ic_memo",
      "name": "IC Memo",
      "description": "The investment committee memorandum",
      "field_definitions": [
        {"name": "title", "field_type": "text", "required": true},
        {
          "name": "deal",
          "field_type": "text",
          "reference_entity_type_ref": "deal",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "name"
        },
        {"name": "thesis", "field_type": "rich_text", "required": false},
        {"name": "key_risks", "field_type": "rich_text", "required": false},
        {"name": "returns_case", "field_type": "rich_text", "required": false},
        {
          "name": "recommendation",
          "field_type": "select",
          "required": false,
          "options": ["Invest", "Pass", "Revisit"]
        },
        {
          "name": "status",
          "field_type": "select",
          "required": false,
          "options": ["Drafting", "Review", "Presented", "Approved", "Rejected"]
        },
        {"name": "ic_date", "field_type": "date", "required": false}
      ]
    }
  ],
  "relationships": [],
  "saved_views": [
    {
      "entity_type_ref": "target_company",
      "name": "Target Universe",
      "is_default": true,
      "config": {
        "viewMode": "table",
        "groupBy": "sector",
        "sortBy": "fit_score",
        "sortDir": "desc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "target_company",
      "name": "By Ownership",
      "is_default": false,
      "config": {
        "viewMode": "board",
        "groupBy": "ownership",
        "sortBy": "name",
        "sortDir": "asc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "deal",
      "name": "Deal Pipeline",
      "is_default": true,
      "config": {
        "viewMode": "board",
        "groupBy": "stage",
        "sortBy": "next_milestone",
        "sortDir": "asc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "deal",
      "name": "Deal List",
      "is_default": false,
      "config": {
        "viewMode": "table",
        "groupBy": "deal_type",
        "sortBy": "enterprise_value",
        "sortDir": "desc",
        "hiddenColumns": ["pass_reason"],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "deal",
      "name": "Milestones",
      "is_default": false,
      "config": {
        "viewMode": "calendar",
        "groupBy": null,
        "sortBy": "next_milestone",
        "sortDir": "asc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "deal_contact",
      "name": "Contacts",
      "is_default": true,
      "config": {
        "viewMode": "table",
        "groupBy": "role",
        "sortBy": "name",
        "sortDir": "asc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "dd_finding",
      "name": "Findings by Severity",
      "is_default": true,
      "config": {
        "viewMode": "board",
        "groupBy": "severity",
        "sortBy": "created_at",
        "sortDir": "desc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "dd_finding",
      "name": "Findings by Workstream",
      "is_default": false,
      "config": {
        "viewMode": "table",
        "groupBy": "workstream",
        "sortBy": "created_at",
        "sortDir": "desc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "ic_memo",
      "name": "IC Memos",
      "is_default": true,
      "config": {
        "viewMode": "board",
        "groupBy": "status",
        "sortBy": "ic_date",
        "sortDir": "asc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    }
  ],
  "templates": [
    {
      "name": "Screen Target",
      "description": "First-pass screen of a company as a deal",
      "prompt_text": "Company: {{Target Company.name}} ({{Target Company.sector}}, {{Target Company.hq_location}}).\nRevenue {{Target Company.revenue}}, EBITDA {{Target Company.ebitda}}, ownership {{Target Company.ownership}}.\nDescription: {{Target Company.description}}\n\nFrame this as a potential deal: a deal name, the most plausible deal type, an indicative enterprise value range expressed as one number, and the next milestone.",
      "input_entity_type_refs": ["target_company"],
      "output_entity_type_ref": "deal",
      "output_field_mappings": [{"field_name": "stage", "mapping_type": "static", "value": "Screening"}]
    },
    {
      "name": "Draft IC Memo",
      "description": "Draft an IC memo for a deal",
      "prompt_text": "Deal: {{Deal.name}} ({{Deal.deal_type}}), enterprise value {{Deal.enterprise_value}}, equity check {{Deal.equity_check}} at {{Deal.ev_ebitda_multiple}}x EBITDA.\n\nDraft the investment committee memo: the investment thesis, the key risks with mitigants, a base returns case and a recommendation.",
      "input_entity_type_refs": ["deal"],
      "output_entity_type_ref": "ic_memo",
      "output_field_mappings": [{"field_name": "status", "mapping_type": "static", "value": "Drafting"}]
    }
  ]
}$manifest$::jsonb,
true, '1.0'
WHERE NOT EXISTS (
    SELECT 1 FROM orchestration_blueprints WHERE is_system AND name = 'Investment Deal Pipeline'
);

-- Portfolio Company Monitor
INSERT INTO orchestration_blueprints (user_id, name, description, icon, category, manifest, is_system, version)
SELECT NULL, 'Portfolio Company Monitor', 'Monitor portfolio companies: KPI reports, board meetings, value creation and exit scenarios.', NULL, 'investment',
$manifest${
  "name": "Portfolio Company Monitor",
  "description": "Monitor portfolio companies: KPI reports, board meetings, value creation and exit scenarios.",
  "version": "1.0",
  "icon": null,
  "category": "investment",
  "entity_types": [
    {
      "ref": "portfolio_company",
      "name": "Portfolio Company",
      "description": "A company in the portfolio",
      "field_definitions": [
        {"name": "name", "field_type": "text", "required": true},
        {
          "name": "sector",
          "field_type": "select",
          "required": false,
          "options": [
            "Software",
            "Healthcare",
            "Fintech",
            "Consumer",
            "Industrials",
            "Energy",
            "Real Estate",
            "Media",
            "Other"
          ]
        },
        {"name": "invested_on", "field_type": "date", "required": false},
        {
          "name": "invested_amount",
          "field_type": "currency",
          "required": false,
          "validation": {"currency_code": "USD", "precision": 14, "scale": 2}
        },
        {
          "name": "ownership_pct",
          "field_type": "percentage",
          "required": false,
          "validation": {"min": 0.0, "max": 100.0}
        },
        {"name": "board_seat", "field_type": "boolean", "required": false},
        {
          "name": "health",
          "field_type": "select",
          "required": false,
          "options": ["Outperforming", "On Plan", "Watch", "Underperforming"]
        },
        {"name": "ceo", "field_type": "text", "required": false},
        {
          "name": "current_valuation",
          "field_type": "currency",
          "required": false,
          "validation": {"currency_code": "USD", "precision": 14, "scale": 2}
        }
      ]
    },
    {
      "ref": "kpi_report",
      "name": "KPI Report",
      "description": "A periodic set of key figures",
      "field_definitions": [
        {"name": "title", "field_type": "text", "required": true},
        {
          "name": "company",
          "field_type": "text",
          "reference_entity_type_ref": "portfolio_company",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "name"
        },
        {"name": "period_end", "field_type": "date", "required": true},
        {
          "name": "revenue",
          "field_type": "currency",
          "required": false,
          "validation": {"currency_code": "USD", "precision": 14, "scale": 2}
        },
        {
          "name": "ebitda",
          "field_type": "currency",
          "required": false,
          "validation": {"currency_code": "USD", "precision": 14, "scale": 2}
        },
        {
          "name": "cash",
          "field_type": "currency",
          "required": false,
          "validation": {"currency_code": "USD", "precision": 14, "scale": 2}
        },
        {"name": "headcount", "field_type": "integer", "required": false},
        {
          "name": "revenue_vs_plan",
          "field_type": "percentage",
          "required": false,
          "validation": {"min": -100.0, "max": 1000.0}
        },
        {"name": "commentary", "field_type": "rich_text", "required": false}
      ]
    },
    {
      "ref": "board_meeting",
      "name": "Board Meeting",
      "description": "A board meeting of a portfolio company",
      "field_definitions": [
        {"name": "title", "field_type": "text", "required": true},
        {
          "name": "company",
          "field_type": "text",
          "reference_entity_type_ref": "portfolio_company",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "name"
        },
        {"name": "meeting_date", "field_type": "datetime", "required": false},
        {"name": "agenda", "field_type": "rich_text", "required": false},
        {"name": "minutes", "field_type": "rich_text", "required": false},
        {"name": "decisions", "field_type": "rich_text", "required": false},
        {
          "name": "status",
          "field_type": "select",
          "required": false,
          "options": ["Scheduled", "Held", "Minutes Approved"]
        },
        {"name": "board_pack", "field_type": "file_url", "required": false}
      ]
    },
    {
      "ref": "value_creation",
      "name": "Value Creation Initiative",
      "description": "A plan to increase the company's value",
      "field_definitions": [
        {"name": "name", "field_type": "text", "required": true},
        {
          "name": "company",
          "field_type": "text",
          "reference_entity_type_ref": "portfolio_company",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "name"
        },
        {
          "name": "lever",
          "field_type": "select",
          "required": false,
          "options": ["Pricing", "Sales Efficiency", "Cost", "M&A", "Talent", "Technology", "Working Capital"]
        },
        {
          "name": "expected_ebitda_impact",
          "field_type": "currency",
          "required": false,
          "validation": {"currency_code": "USD", "precision": 14, "scale": 2}
        },
        {"name": "owner", "field_type": "text", "required": false},
        {
          "name": "status",
          "field_type": "select",
          "required": false,
          "options": ["Idea", "Planned", "In Progress", "Delivered", "Stopped"]
        },
        {"name": "target_date", "field_type": "date", "required": false}
      ]
    },
    {
      "ref": "exit_scenario",
      "name": "Exit Scenario",
      "description": "A way the investment could be realized",
      "field_definitions": [
        {"name": "name", "field_type": "text", "required": true},
        {
          "name": "company",
          "field_type": "text",
          "reference_entity_type_ref": "portfolio_company",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "name"
        },
        {
          "name": "route",
          "field_type": "select",
          "required": false,
          "options": ["Trade Sale", "Secondary Buyout", "IPO", "Recapitalization", "Write-off"]
        },
        {"name": "exit_year", "field_type": "integer", "required": false},
        {
          "name": "exit_multiple",
          "field_type": "decimal",
          "required": false,
          "validation": {"precision": 6, "scale": 2}
        },
        {
          "name": "expected_moic",
          "field_type": "decimal",
          "required": false,
          "validation": {"precision": 6, "scale": 2}
        },
        {
          "name": "irr",
          "field_type": "percentage",
          "required": false,
          "validation": {"min": -100.0, "max": 1000.0}
        },
        {
          "name": "likelihood",
          "field_type": "select",
          "required": false,
          "options": ["Low", "Medium", "High"]
        },
        {"name": "notes", "field_type": "rich_text", "required": false}
      ]
    }
  ],
  "relationships": [],
  "saved_views": [
    {
      "entity_type_ref": "portfolio_company",
      "name": "Portfolio",
      "is_default": true,
      "config": {
        "viewMode": "board",
        "groupBy": "health",
        "sortBy": "name",
        "sortDir": "asc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "portfolio_company",
      "name": "Holdings",
      "is_default": false,
      "config": {
        "viewMode": "table",
        "groupBy": "sector",
        "sortBy": "invested_on",
        "sortDir": "asc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "kpi_report",
      "name": "KPI Reports",
      "is_default": true,
      "config": {
        "viewMode": "table",
        "groupBy": "company",
        "sortBy": "period_end",
        "sortDir": "desc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "board_meeting",
      "name": "Board Calendar",
      "is_default": true,
      "config": {
        "viewMode": "calendar",
        "groupBy": null,
        "sortBy": "meeting_date",
        "sortDir": "asc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "board_meeting",
      "name": "Board Meetings",
      "is_default": false,
      "config": {
        "viewMode": "board",
        "groupBy": "status",
        "sortBy": "meeting_date",
        "sortDir": "desc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "value_creation",
      "name": "Value Creation Plan",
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
      "entity_type_ref": "exit_scenario",
      "name": "Exit Scenarios",
      "is_default": true,
      "config": {
        "viewMode": "table",
        "groupBy": "route",
        "sortBy": "expected_moic",
        "sortDir": "desc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "exit_scenario",
      "name": "By Likelihood",
      "is_default": false,
      "config": {
        "viewMode": "board",
        "groupBy": "likelihood",
        "sortBy": "exit_year",
        "sortDir": "asc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    }
  ],
  "templates": [
    {
      "name": "Analyze KPI Report",
      "description": "Spot a value creation opportunity in a KPI report",
      "prompt_text": "KPI report {{KPI Report.title}} for the period ending {{KPI Report.period_end}}: revenue {{KPI Report.revenue}} ({{KPI Report.revenue_vs_plan}}% vs plan), EBITDA {{KPI Report.ebitda}}, cash {{KPI Report.cash}}, headcount {{KPI Report.headcount}}.\nCommentary: {{KPI Report.commentary}}\n\nPropose the value creation initiative these figures most call for, with its lever and expected EBITDA impact.",
      "input_entity_type_refs": ["kpi_report"],
      "output_entity_type_ref": "value_creation",
      "output_field_mappings": [{"field_name": "status", "mapping_type": "static", "value": "Idea"}]
    },
    {
      "name": "Board Meeting Summary",
      "description": "Summarize a board meeting's decisions",
      "prompt_text": "Board meeting {{Board Meeting.title}} on {{Board Meeting.meeting_date}}.\nAgenda: {{Board Meeting.agenda}}\nMinutes: {{Board Meeting.minutes}}\n\nSummarize the decisions taken and the follow-ups they require.",
      "input_entity_type_refs": ["board_meeting"],
      "output_entity_type_ref": "board_meeting",
      "output_field_mappings": [{"field_name": "status", "mapping_type": "static", "value": "Held"}]
    }
  ]
}$manifest$::jsonb,
true, '1.0'
WHERE NOT EXISTS (
    SELECT 1 FROM orchestration_blueprints WHERE is_system AND name = 'Portfolio Company Monitor'
);

-- Fund Raising & LP Relations
INSERT INTO orchestration_blueprints (user_id, name, description, icon, category, manifest, is_system, version)
SELECT NULL, 'Fund Raising & LP Relations', 'Raise a fund: limited partners, commitments, the campaign and every interaction.', NULL, 'investment',
$manifest${
  "name": "Fund Raising & LP Relations",
  "description": "Raise a fund: limited partners, commitments, the campaign and every interaction.",
  "version": "1.0",
  "icon": null,
  "category": "investment",
  "entity_types": [
    {
      "ref": "limited_partner",
      "name": "Limited Partner",
      "description": "An investor in the fund",
      "field_definitions": [
        {"name": "name", "field_type": "text", "required": true},
        {
          "name": "lp_type",
          "field_type": "select",
          "required": false,
          "options": [
            "Pension",
            "Endowment",
            "Foundation",
            "Fund of Funds",
            "Family Office",
            "Sovereign Wealth",
            "Insurance",
            "HNWI"
          ]
        },
        {"name": "country", "field_type": "text", "required": false},
        {
          "name": "aum",
          "field_type": "currency",
          "required": false,
          "validation": {"currency_code": "USD", "precision": 14, "scale": 2}
        },
        {
          "name": "typical_ticket",
          "field_type": "currency",
          "required": false,
          "validation": {"currency_code": "USD", "precision": 14, "scale": 2}
        },
        {
          "name": "relationship",
          "field_type": "select",
          "required": false,
          "options": ["New", "Warm", "Existing LP", "Anchor"]
        },
        {"name": "primary_contact", "field_type": "text", "required": false},
        {"name": "email", "field_type": "email", "required": false},
        {"name": "interests", "field_type": "tags", "required": false}
      ]
    },
    {
      "ref": "commitment",
      "name": "Commitment",
      "description": "An LP's commitment to a fund",
      "field_definitions": [
        {"name": "label", "field_type": "text", "required": true},
        {
          "name": "lp",
          "field_type": "text",
          "reference_entity_type_ref": "limited_partner",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "name"
        },
        {
          "name": "campaign",
          "field_type": "text",
          "reference_entity_type_ref": "fundraise_campaign",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "name"
        },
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
          "options": ["Soft Circle", "Hard Circle", "Signed", "Funded", "Declined"]
        },
        {
          "name": "close",
          "field_type": "select",
          "required": false,
          "options": ["First Close", "Second Close", "Final Close"]
        },
        {"name": "signed_on", "field_type": "date", "required": false}
      ]
    },
    {
      "ref": "fundraise_campaign",
      "name": "Fundraise Campaign",
      "description": "A fund being raised",
      "field_definitions": [
        {"name": "name", "field_type": "text", "required": true},
        {
          "name": "target_size",
          "field_type": "currency",
          "required": false,
          "validation": {"currency_code": "USD", "precision": 14, "scale": 2}
        },
        {
          "name": "hard_cap",
          "field_type": "currency",
          "required": false,
          "validation": {"currency_code": "USD", "precision": 14, "scale": 2}
        },
        {"name": "first_close_date", "field_type": "date", "required": false},
        {"name": "final_close_date", "field_type": "date", "required": false},
        {
          "name": "status",
          "field_type": "select",
          "required": false,
          "options": ["Pre-marketing", "Marketing", "First Close", "Final Close", "Closed"]
        },
        {"name": "strategy", "field_type": "rich_text", "required": false}
      ]
    },
    {
      "ref": "lp_interaction",
      "name": "LP Interaction",
      "description": "A meeting, call or update with an LP",
      "field_definitions": [
        {"name": "subject", "field_type": "text", "required": true},
        {
          "name": "lp",
          "field_type": "text",
          "reference_entity_type_ref": "limited_partner",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "name"
        },
        {
          "name": "interaction_type",
          "field_type": "select",
          "required": false,
          "options": ["Intro Call", "Meeting", "Due Diligence", "Site Visit", "Quarterly Update", "AGM", "Email"]
        },
        {"name": "occurred_at", "field_type": "datetime", "required": false},
        {"name": "notes", "field_type": "rich_text", "required": false},
        {
          "name": "sentiment",
          "field_type": "select",
          "required": false,
          "options": ["Positive", "Neutral", "Negative"]
        },
        {"name": "follow_up_on", "field_type": "date", "required": false}
      ]
    }
  ],
  "relationships": [],
  "saved_views": [
    {
      "entity_type_ref": "limited_partner",
      "name": "LP Universe",
      "is_default": true,
      "config": {
        "viewMode": "table",
        "groupBy": "lp_type",
        "sortBy": "name",
        "sortDir": "asc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "limited_partner",
      "name": "Relationship Board",
      "is_default": false,
      "config": {
        "viewMode": "board",
        "groupBy": "relationship",
        "sortBy": "aum",
        "sortDir": "desc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "commitment",
      "name": "Commitments",
      "is_default": true,
      "config": {
        "viewMode": "board",
        "groupBy": "status",
        "sortBy": "amount",
        "sortDir": "desc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "commitment",
      "name": "By Close",
      "is_default": false,
      "config": {
        "viewMode": "table",
        "groupBy": "close",
        "sortBy": "signed_on",
        "sortDir": "asc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "fundraise_campaign",
      "name": "Campaigns",
      "is_default": true,
      "config": {
        "viewMode": "board",
        "groupBy": "status",
        "sortBy": "first_close_date",
        "sortDir": "asc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "lp_interaction",
      "name": "Interaction Log",
      "is_default": true,
      "config": {
        "viewMode": "table",
        "groupBy": "interaction_type",
        "sortBy": "occurred_at",
        "sortDir": "desc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "lp_interaction",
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
      "name": "Plan LP Follow-up",
      "description": "Plan the next interaction with an LP",
      "prompt_text": "LP: {{Limited Partner.name}} ({{Limited Partner.lp_type}}, {{Limited Partner.country}}), AUM {{Limited Partner.aum}}, typical ticket {{Limited Partner.typical_ticket}}, relationship {{Limited Partner.relationship}}.\nInterests: {{Limited Partner.interests}}\n\nPlan the next interaction that best advances a commitment: its subject, its type, talking points as notes and a follow-up date.",
      "input_entity_type_refs": ["limited_partner"],
      "output_entity_type_ref": "lp_interaction",
      "output_field_mappings": [{"field_name": "sentiment", "mapping_type": "static", "value": "Neutral"}]
    }
  ]
}$manifest$::jsonb,
true, '1.0'
WHERE NOT EXISTS (
    SELECT 1 FROM orchestration_blueprints WHERE is_system AND name = 'Fund Raising & LP Relations'
);

-- Market & Company Intelligence
INSERT INTO orchestration_blueprints (user_id, name, description, icon, category, manifest, is_system, version)
SELECT NULL, 'Market & Company Intelligence', 'Map industries and companies, follow news and events, and keep research notes and expert calls.', NULL, 'investment',
$manifest${
  "name": "Market & Company Intelligence",
  "description": "Map industries and companies, follow news and events, and keep research notes and expert calls.",
  "version": "1.0",
  "icon": null,
  "category": "investment",
  "entity_types": [
    {
      "ref": "company",
      "name": "Company",
      "description": "A company worth following",
      "field_definitions": [
        {"name": "name", "field_type": "text", "required": true},
        {"name": "website", "field_type": "url", "required": false},
        {
          "name": "industry",
          "field_type": "text",
          "reference_entity_type_ref": "industry_map",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "name"
        },
        {"name": "hq_location", "field_type": "text", "required": false},
        {"name": "founded", "field_type": "integer", "required": false},
        {"name": "employees", "field_type": "integer", "required": false},
        {
          "name": "revenue_estimate",
          "field_type": "currency",
          "required": false,
          "validation": {"currency_code": "USD", "precision": 14, "scale": 2}
        },
        {
          "name": "ownership",
          "field_type": "select",
          "required": false,
          "options": ["Private", "PE-backed", "VC-backed", "Public", "Subsidiary"]
        },
        {
          "name": "watch_status",
          "field_type": "select",
          "required": false,
          "options": ["Watching", "Active Interest", "Dormant"]
        },
        {"name": "description", "field_type": "rich_text", "required": false}
      ]
    },
    {
      "ref": "industry_map",
      "name": "Industry Map",
      "description": "A market segment and its structure",
      "field_definitions": [
        {"name": "name", "field_type": "text", "required": true},
        {"name": "description", "field_type": "rich_text", "required": false},
        {
          "name": "market_size",
          "field_type": "currency",
          "required": false,
          "validation": {"currency_code": "USD", "precision": 14, "scale": 2}
        },
        {
          "name": "growth_rate",
          "field_type": "percentage",
          "required": false,
          "validation": {"min": -100.0, "max": 1000.0}
        },
        {"name": "key_trends", "field_type": "rich_text", "required": false},
        {"name": "attractiveness", "field_type": "rating", "required": false, "validation": {"rating_max": 5}}
      ]
    },
    {
      "ref": "news_event",
      "name": "News & Event",
      "description": "Something that happened",
      "field_definitions": [
        {"name": "headline", "field_type": "text", "required": true},
        {
          "name": "company",
          "field_type": "text",
          "reference_entity_type_ref": "company",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "name"
        },
        {
          "name": "event_type",
          "field_type": "select",
          "required": false,
          "options": ["Funding", "M&A", "Product", "Leadership", "Regulation", "Earnings", "Partnership", "Other"]
        },
        {"name": "event_date", "field_type": "date", "required": false},
        {"name": "source_url", "field_type": "url", "required": false},
        {"name": "summary", "field_type": "rich_text", "required": false},
        {"name": "relevance", "field_type": "select", "required": false, "options": ["Low", "Medium", "High"]}
      ]
    },
    {
      "ref": "research_note",
      "name": "Research Note",
      "description": "Analysis written by the team",
      "field_definitions": [
        {"name": "title", "field_type": "text", "required": true},
        {
          "name": "company",
          "field_type": "text",
          "reference_entity_type_ref": "company",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "name"
        },
        {
          "name": "industry",
          "field_type": "text",
          "reference_entity_type_ref": "industry_map",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "name"
        },
        {"name": "body", "field_type": "rich_text", "required": false},
        {"name": "author", "field_type": "text", "required": false},
        {
          "name": "status",
          "field_type": "select",
          "required": false,
          "options": ["Draft", "Published", "Archived"]
        },
        {"name": "tags", "field_type": "tags", "required": false}
      ]
    },
    {
      "ref": "expert_call",
      "name": "Expert Call",
      "description": "A call with an industry expert",
      "field_definitions": [
        {"name": "title", "field_type": "text", "required": true},
        {"name": "expert_name", "field_type": "text", "required": false},
        {"name": "expert_background", "field_type": "text", "required": false},
        {
          "name": "industry",
          "field_type": "text",
          "reference_entity_type_ref": "industry_map",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "name"
        },
        {"name": "call_date", "field_type": "datetime", "required": false},
        {"name": "network", "field_type": "text", "required": false},
        {"name": "key_takeaways", "field_type": "rich_text", "required": false},
        {"name": "transcript", "field_type": "file_url", "required": false},
        {
          "name": "status",
          "field_type": "select",
          "required": false,
          "options": ["Requested", "Scheduled", "Completed"]
        }
      ]
    }
  ],
  "relationships": [],
  "saved_views": [
    {
      "entity_type_ref": "company",
      "name": "Company Universe",
      "is_default": true,
      "config": {
        "viewMode": "table",
        "groupBy": "ownership",
        "sortBy": "name",
        "sortDir": "asc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "company",
      "name": "Watch List",
      "is_default": false,
      "config": {
        "viewMode": "board",
        "groupBy": "watch_status",
        "sortBy": "name",
        "sortDir": "asc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "industry_map",
      "name": "Industries",
      "is_default": true,
      "config": {
        "viewMode": "table",
        "groupBy": null,
        "sortBy": "attractiveness",
        "sortDir": "desc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "news_event",
      "name": "News Feed",
      "is_default": true,
      "config": {
        "viewMode": "table",
        "groupBy": "event_type",
        "sortBy": "event_date",
        "sortDir": "desc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "news_event",
      "name": "By Relevance",
      "is_default": false,
      "config": {
        "viewMode": "board",
        "groupBy": "relevance",
        "sortBy": "event_date",
        "sortDir": "desc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "news_event",
      "name": "Event Calendar",
      "is_default": false,
      "config": {
        "viewMode": "calendar",
        "groupBy": null,
        "sortBy": "event_date",
        "sortDir": "desc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "research_note",
      "name": "Research",
      "is_default": true,
      "config": {
        "viewMode": "board",
        "groupBy": "status",
        "sortBy": "updated_at",
        "sortDir": "desc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "expert_call",
      "name": "Expert Calls",
      "is_default": true,
      "config": {
        "viewMode": "board",
        "groupBy": "status",
        "sortBy": "call_date",
        "sortDir": "asc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "expert_call",
      "name": "Call Calendar",
      "is_default": false,
      "config": {
        "viewMode": "calendar",
        "groupBy": null,
        "sortBy": "call_date",
        "sortDir": "asc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    }
  ],
  "templates": [
    {
      "name": "Company Profile Note",
      "description": "Write a research note on a company",
      "prompt_text": "Company: {{Company.name}} ({{Company.website}}), founded {{Company.founded}}, {{Company.employees}} employees, {{Company.ownership}}.\nDescription: {{Company.description}}\n\nWrite a research note profiling the company: business model, customers, competitive position, recent developments and open questions.",
      "input_entity_type_refs": ["company"],
      "output_entity_type_ref": "research_note",
      "output_field_mappings": [{"field_name": "status", "mapping_type": "static", "value": "Draft"}]
    },
    {
      "name": "Summarize News",
      "description": "Turn a news item into a note",
      "prompt_text": "News: {{News & Event.headline}} ({{News & Event.event_type}}, {{News & Event.event_date}}).\nSummary: {{News & Event.summary}}\n\nWrite a short research note on what this means for the company and its market, and whether it changes our view.",
      "input_entity_type_refs": ["news_event"],
      "output_entity_type_ref": "research_note",
      "output_field_mappings": [{"field_name": "status", "mapping_type": "static", "value": "Draft"}]
    },
    {
      "name": "Expert Call Questions",
      "description": "Prepare questions for an expert call",
      "prompt_text": "Expert call: {{Expert Call.title}} with {{Expert Call.expert_name}} ({{Expert Call.expert_background}}).\n\nPrepare the key takeaways section as a list of the ten sharpest questions to ask, ordered by importance.",
      "input_entity_type_refs": ["expert_call"],
      "output_entity_type_ref": "expert_call",
      "output_field_mappings": [{"field_name": "status", "mapping_type": "static", "value": "Scheduled"}]
    }
  ]
}$manifest$::jsonb,
true, '1.0'
WHERE NOT EXISTS (
    SELECT 1 FROM orchestration_blueprints WHERE is_system AND name = 'Market & Company Intelligence'
);

-- Compliance & Regulatory Tracker
INSERT INTO orchestration_blueprints (user_id, name, description, icon, category, manifest, is_system, version)
SELECT NULL, 'Compliance & Regulatory Tracker', 'Regulations, the obligations they create, audits and their findings.', NULL, 'compliance',
$manifest${
  "name": "Compliance & Regulatory Tracker",
  "description": "Regulations, the obligations they create, audits and their findings.",
  "version": "1.0",
  "icon": null,
  "category": "compliance",
  "entity_types": [
    {
      "ref": "regulation",
      "name": "Regulation",
      "description": "A law, standard or framework that applies",
      "field_definitions": [
        {"name": "name", "field_type": "text", "required": true},
        {"name": "jurisdiction", "field_type": "text", "required": false},
        {"name": "regulator", "field_type": "text", "required": false},
        {
          "name": "domain",
          "field_type": "select",
          "required": false,
          "options": [
            "Privacy",
            "Financial",
            "Security",
            "Health & Safety",
            "Environmental",
            "Employment",
            "Industry Standard"
          ]
        },
        {"name": "effective_date", "field_type": "date", "required": false},
        {"name": "summary", "field_type": "rich_text", "required": false},
        {"name": "reference_url", "field_type": "url", "required": false},
        {
          "name": "applicability",
          "field_type": "select",
          "required": false,
          "options": ["Applies", "Partially Applies", "Under Review", "Not Applicable"]
        }
      ]
    },
    {
      "ref": "obligation",
      "name": "Obligation",
      "description": "A concrete requirement to meet",
      "field_definitions": [
        {"name": "title", "field_type": "text", "required": true},
        {
          "name": "regulation",
          "field_type": "text",
          "reference_entity_type_ref": "regulation",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "name"
        },
        {"name": "description", "field_type": "rich_text", "required": false},
        {"name": "owner", "field_type": "text", "required": false},
        {
          "name": "frequency",
          "field_type": "select",
          "required": false,
          "options": ["One-time", "Monthly", "Quarterly", "Annually", "Ongoing"]
        },
        {"name": "next_due", "field_type": "date", "required": false},
        {
          "name": "status",
          "field_type": "select",
          "required": false,
          "options": ["Not Started", "In Progress", "Compliant", "Non-compliant"]
        },
        {"name": "evidence", "field_type": "file_url", "required": false}
      ]
    },
    {
      "ref": "audit",
      "name": "Audit",
      "description": "An internal or external audit",
      "field_definitions": [
        {"name": "name", "field_type": "text", "required": true},
        {
          "name": "audit_type",
          "field_type": "select",
          "required": false,
          "options": ["Internal", "External", "Regulatory", "Certification"]
        },
        {"name": "auditor", "field_type": "text", "required": false},
        {"name": "start_date", "field_type": "date", "required": false},
        {"name": "end_date", "field_type": "date", "required": false},
        {"name": "scope", "field_type": "rich_text", "required": false},
        {
          "name": "status",
          "field_type": "select",
          "required": false,
          "options": ["Planned", "Fieldwork", "Reporting", "Closed"]
        }
      ]
    },
    {
      "ref": "audit_finding",
      "name": "Audit Finding",
      "description": "An issue an audit found",
      "field_definitions": [
        {"name": "title", "field_type": "text", "required": true},
        {
          "name": "audit",
          "field_type": "text",
          "reference_entity_type_ref": "audit",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "name"
        },
        {
          "name": "obligation",
          "field_type": "text",
          "reference_entity_type_ref": "obligation",
          "reference_cardinality": "many_to_many",
          "required": false,
          "reference_display_field": "title"
        },
        {
          "name": "severity",
          "field_type": "select",
          "required": false,
          "options": ["Low", "Medium", "High", "Critical"]
        },
        {"name": "description", "field_type": "rich_text", "required": false},
        {"name": "remediation_plan", "field_type": "rich_text", "required": false},
        {"name": "owner", "field_type": "text", "required": false},
        {"name": "due_date", "field_type": "date", "required": false},
        {
          "name": "status",
          "field_type": "select",
          "required": false,
          "options": ["Open", "Remediating", "Closed", "Risk Accepted"]
        }
      ]
    }
  ],
  "relationships": [],
  "saved_views": [
    {
      "entity_type_ref": "regulation",
      "name": "Regulatory Register",
      "is_default": true,
      "config": {
        "viewMode": "table",
        "groupBy": "domain",
        "sortBy": "name",
        "sortDir": "asc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "regulation",
      "name": "Applicability",
      "is_default": false,
      "config": {
        "viewMode": "board",
        "groupBy": "applicability",
        "sortBy": "name",
        "sortDir": "asc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "obligation",
      "name": "Obligations",
      "is_default": true,
      "config": {
        "viewMode": "board",
        "groupBy": "status",
        "sortBy": "next_due",
        "sortDir": "asc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "obligation",
      "name": "Compliance Calendar",
      "is_default": false,
      "config": {
        "viewMode": "calendar",
        "groupBy": null,
        "sortBy": "next_due",
        "sortDir": "asc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "audit",
      "name": "Audits",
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
      "entity_type_ref": "audit_finding",
      "name": "Findings",
      "is_default": true,
      "config": {
        "viewMode": "board",
        "groupBy": "severity",
        "sortBy": "due_date",
        "sortDir": "asc",
        "hiddenColumns": [],
        "nameFilter": "",
        "subGroupBy": null
      }
    },
    {
      "entity_type_ref": "audit_finding",
      "name": "Remediation Tracker",
      "is_default": false,
      "config": {
        "viewMode": "table",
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
      "name": "Derive Obligations",
      "description": "Derive a key obligation from a regulation",
      "prompt_text": "Regulation: {{Regulation.name}} ({{Regulation.jurisdiction}}, regulator {{Regulation.regulator}}), effective {{Regulation.effective_date}}.\nSummary: {{Regulation.summary}}\n\nName the most important concrete obligation this regulation creates for us: a title, what must be done, how often, and who should own it.",
      "input_entity_type_refs": ["regulation"],
      "output_entity_type_ref": "obligation",
      "output_field_mappings": [{"field_name": "status", "mapping_type": "static", "value": "Not Started"}]
    }
  ]
}$manifest$::jsonb,
true, '1.0'
WHERE NOT EXISTS (
    SELECT 1 FROM orchestration_blueprints WHERE is_system AND name = 'Compliance & Regulatory Tracker'
);

// Drives the backend's MCP server with the SDK's own client over SSE, as an outside MCP client
// would: node mcp_sse_check.mjs http://127.0.0.1:PORT
// Prints one line per check ("ok <name>" or "FAIL <name>: <detail>") and exits 1 when any failed.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { SSEClientTransport } from "@modelcontextprotocol/sdk/client/sse.js";
import { AjvJsonSchemaValidator } from "@modelcontextprotocol/sdk/validation/ajv";

const base = process.argv[2];
if (!base) {
  console.error("usage: node mcp_sse_check.mjs <backend base URL>");
  process.exit(2);
}
let failed = 0;
function check(name, ok, detail = "") {
  if (ok) console.log(`ok ${name}`);
  else {
    failed++;
    console.log(`FAIL ${name}: ${detail}`);
  }
}
async function api(method, path, body) {
  const res = await fetch(new URL(path, base), {
    method,
    headers: body ? { "content-type": "application/json" } : {},
    body: body ? JSON.stringify(body) : undefined,
  });
  const text = await res.text();
  if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${text}`);
  return text ? JSON.parse(text) : null;
}
const parsed = (result) => JSON.parse(result.content[0].text);

const type = await api("POST", "/api/orchestration/entity-types", {
  name: `MCP check ${Date.now()}`,
  field_definitions: [
    { name: "name", field_type: "text", required: false },
    { name: "email", field_type: "text", required: false },
  ],
});
const row = await api("POST", `/api/orchestration/entity-types/${type.entity_type_id}/rows`, {
  data: { name: "Row one", email: "one@example.test" },
});

const client = new Client({ name: "zarvo-mcp-check", version: "1.0.0" });
const transport = new SSEClientTransport(new URL("/api/mcp/sse", base));
await client.connect(transport);
check("initialize at 2024-11-05", transport._protocolVersion === "2024-11-05", String(transport._protocolVersion));
check("server info", client.getServerVersion()?.name === "zarvo-mcp-server" && client.getServerVersion()?.version === "0.1.0",
      JSON.stringify(client.getServerVersion()));
const sessionId = transport._endpoint?.searchParams.get("sessionId");

const expected = ["list_entity_types", "get_entity_type", "create_entity_type", "update_entity_type",
  "list_entity_rows", "get_entity_row", "create_entity_row", "update_entity_row", "delete_entity_row",
  "search_rows", "list_templates", "get_template", "list_workflows", "get_workflow"];
const { tools } = await client.listTools();
check("14 tools in catalogue order", JSON.stringify(tools.map((t) => t.name)) === JSON.stringify(expected),
      tools.map((t) => t.name).join(","));
const ajv = new AjvJsonSchemaValidator();
for (const tool of tools) {
  try {
    ajv.getValidator(tool.inputSchema);
    check(`schema of ${tool.name} compiles`, true);
  } catch (e) {
    check(`schema of ${tool.name} compiles`, false, e.message);
  }
}
const createValidator = ajv.getValidator(tools.find((t) => t.name === "create_entity_row").inputSchema);
check("create_entity_row schema accepts its arguments",
      createValidator({ entity_type_id: type.entity_type_id, data: { name: "x" } }).valid);

const created = await client.callTool({
  name: "create_entity_row",
  arguments: { entity_type_id: type.entity_type_id, data: { name: "Queued one", email: "q@example.test" } },
});
const c = parsed(created);
check("create_entity_row queued", !created.isError && c.status === "queued" && typeof c.change_id === "string" &&
      c.row_context?.name === "Queued one", JSON.stringify(c));
const pending = await api("GET", "/api/orchestration/pending-changes");
const list = Array.isArray(pending) ? pending : pending.data ?? pending.changes ?? [];
const found = JSON.stringify(list).includes(c.change_id) &&
  list.some((p) => (p.change_id ?? p.change?.change_id) === c.change_id &&
                   (p.source_type ?? p.change?.source_type) === "agent");
check("the change is listed with source agent", found, JSON.stringify(pending).slice(0, 400));

const got = parsed(await client.callTool({ name: "get_entity_row", arguments: { row_id: row.row_id } }));
check("get_entity_row has nine members",
      JSON.stringify(Object.keys(got).sort()) === JSON.stringify(["created_at", "data", "document", "entity_type_id",
        "field_metadata", "row_id", "source", "updated_at", "user_id"]), Object.keys(got).join(","));

const doc = await client.callTool({ name: "update_entity_row", arguments: { row_id: row.row_id, document: "# Written at once" } });
check("update_entity_row with only document answers ok", parsed(doc).status === "ok", doc.content[0].text);
const after = await api("GET", `/api/orchestration/entity-types/${type.entity_type_id}/rows`);
const stored = JSON.stringify(after).includes("# Written at once");
check("the document changed at once", stored, JSON.stringify(after).slice(0, 300));

const bad = await client.callTool({ name: "list_entity_rows", arguments: { entity_type_id: "not-a-uuid" } });
check("a bad entity_type_id is an error result", bad.isError === true &&
      bad.content[0].text.startsWith("Invalid UUID for entity_type_id: "), JSON.stringify(bad));

await client.close();
// The server sees the stream end at once; the session's id is then unknown.
let gone = false;
for (let i = 0; i < 50 && !gone; i++) {
  const res = await fetch(new URL(`/api/mcp/message?sessionId=${sessionId}`, base), {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "ping" }),
  });
  gone = res.status === 404;
  if (!gone) await new Promise((r) => setTimeout(r, 100));
}
check("close() removes the session", gone, `session ${sessionId}`);
process.exit(failed ? 1 : 0);

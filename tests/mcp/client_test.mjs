// tarnu_cli agent-mcp driven by a client nobody here wrote: the official MCP
// TypeScript SDK's Client over its StdioClientTransport, as an AI assistant
// runs it. Initialize and version negotiation, tools/list, every tool, a
// refused scope, protocol errors, malformed JSON and end of input; the vault's
// passwords in no answer; every call in the audit log.
//
// Usage: node client_test.mjs TARNU_CLI

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { EmptyResultSchema, McpError } from "@modelcontextprotocol/sdk/types.js";
import { execFileSync, spawn } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import assert from "node:assert/strict";

const cli = process.argv[2];
const master = "correct horse battery staple";
const password = "gh-Secret): 123";
const work = mkdtempSync(join(tmpdir(), "tarnu-mcp-"));
const baseEnv = { PATH: process.env.PATH, TZ: "UTC", HOME: work };

// A human run of tarnu_cli: the master password (and more lines) on standard input.
function human(args, input = "") {
  const r = spawnSyncText(args, master + "\n" + input, baseEnv);
  assert.equal(r.status, 0, `${args.join(" ")}: ${r.stderr}`);
  return r;
}
function spawnSyncText(args, input, env) {
  try {
    const stdout = execFileSync(cli, args, { cwd: work, input, env, stdio: ["pipe", "pipe", "pipe"] }).toString();
    return { status: 0, stdout, stderr: "" };
  } catch (e) {
    if (e.status === undefined) throw e;
    return { status: e.status, stdout: e.stdout.toString(), stderr: e.stderr.toString() };
  }
}
// With stderr too, which execFileSync drops on success.
function humanWithStderr(args) {
  return new Promise((resolve) => {
    const child = spawn(cli, args, { cwd: work, env: baseEnv });
    let out = "", err = "";
    child.stdout.on("data", (d) => (out += d));
    child.stderr.on("data", (d) => (err += d));
    child.on("close", (status) => resolve({ status, out, err }));
    child.stdin.end(master + "\n");
  });
}
function enroll(id, scopes) {
  const lines = human(["agent-enroll", "--agent-id", id, "--scopes", scopes]).stdout.trim().split("\n");
  return lines[lines.length - 1];
}
async function connect(token) {
  const transport = new StdioClientTransport({
    command: cli,
    args: ["agent-mcp"],
    cwd: work,
    env: { ...baseEnv, TARNU_AGENT_KEY: token },
    stderr: "pipe",
  });
  const client = new Client({ name: "tarnu-test-client", version: "1.0.0" });
  await client.connect(transport);
  return client;
}
const textOf = (result) => {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, "text");
  return result.content[0].text;
};

const answers = [];  // every text an assistant was given, for the password check at the end
let failed = false;
try {
  human(["add", "--service", "github", "--username", "alice"], password + "\n");
  const token = enroll("assistant", "list,write,get:github");
  const listerToken = enroll("lister", "list");

  // initialize: the SDK proposes its newest revision; the server answers with
  // one the SDK supports, and the SDK goes on.
  const client = await connect(token);
  assert.equal(client.getServerVersion().name, "tarnu");
  assert.ok(client.getServerCapabilities().tools, "tools capability");

  // tools/list
  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name), ["list_entries", "run_with_secret", "add_entry"]);
  for (const t of tools) assert.equal(t.inputSchema.type, "object");
  const run = tools.find((t) => t.name === "run_with_secret");
  assert.deepEqual(run.inputSchema.required, ["service", "command"]);

  // list_entries: metadata, never a password.
  let result = await client.callTool({ name: "list_entries", arguments: {} });
  assert.equal(result.isError, false);
  answers.push(textOf(result));
  const listed = JSON.parse(textOf(result)).entries;
  assert.deepEqual(listed.map((e) => [e.service, e.username]), [["github", "alice"]]);
  assert.equal(listed[0].password, undefined);

  // run_with_secret: the child had the password (its hash says so); the
  // answer has it replaced wherever the child wrote it.
  result = await client.callTool({
    name: "run_with_secret",
    arguments: {
      service: "GitHub",
      command: ["sh", "-c", 'echo "got:$TARNU_SECRET"; echo "$TARNU_SECRET" >&2; printf %s "$TARNU_SECRET" | sha256sum; exit 3'],
    },
  });
  assert.equal(result.isError, false);
  answers.push(textOf(result));
  const ran = JSON.parse(textOf(result));
  assert.equal(ran.exit_status, 3);
  const hash = createHash("sha256").update(password).digest("hex");
  assert.equal(ran.stdout, `got:[REDACTED]\n${hash}  -\n`);
  assert.equal(ran.stderr, "[REDACTED]\n");
  // Another variable, and a program that is not there.
  result = await client.callTool({
    name: "run_with_secret",
    arguments: { service: "github", username: "alice", env: "GH_TOKEN", command: ["sh", "-c", 'test -n "$GH_TOKEN" && test -z "$TARNU_AGENT_KEY"'] },
  });
  answers.push(textOf(result));
  assert.equal(JSON.parse(textOf(result)).exit_status, 0);
  result = await client.callTool({ name: "run_with_secret", arguments: { service: "github", command: ["no-such-program-here"] } });
  assert.equal(result.isError, true);
  assert.match(textOf(result), /cannot run 'no-such-program-here'/);

  // add_entry: submitted with a generated password that is not returned.
  result = await client.callTool({ name: "add_entry", arguments: { service: "new-svc", username: "bot", url: "https://new.example/" } });
  assert.equal(result.isError, false);
  answers.push(textOf(result));
  const added = JSON.parse(textOf(result));
  assert.equal(added.submitted, true);
  assert.match(added.id, /^[0-9a-f]{32}$/);

  // Protocol errors reach the SDK as JSON-RPC errors, and the server goes on.
  await assert.rejects(client.callTool({ name: "no_such_tool", arguments: {} }),
                       (e) => e instanceof McpError && e.code === -32602);
  await assert.rejects(client.callTool({ name: "run_with_secret", arguments: { service: "github" } }),
                       (e) => e instanceof McpError && e.code === -32602);
  await assert.rejects(client.request({ method: "no/such/method", params: {} }, EmptyResultSchema),
                       (e) => e instanceof McpError && e.code === -32601);
  await client.ping();
  await client.close();

  // A token whose scopes do not reach: the tools fail, as the CLI's actions do.
  const lister = await connect(listerToken);
  result = await lister.callTool({ name: "run_with_secret", arguments: { service: "github", command: ["true"] } });
  assert.equal(result.isError, true);
  assert.equal(textOf(result), "Not available for this agent.");
  result = await lister.callTool({ name: "add_entry", arguments: { service: "sneaky" } });
  assert.equal(result.isError, true);
  assert.equal(textOf(result), "agent has no write scope");
  await lister.close();

  // Malformed JSON and end of input, on the raw stream.
  const raw = await new Promise((resolve) => {
    const child = spawn(cli, ["agent-mcp"], { cwd: work, env: { ...baseEnv, TARNU_AGENT_KEY: token } });
    let out = "";
    child.stdout.on("data", (d) => (out += d));
    child.on("close", (status) => resolve({ status, out }));
    child.stdin.end('{"jsonrpc": "2.0", "id": 1, "method": \n[1, 2]\n{"jsonrpc":"2.0","id":"p","method":"ping"}');
  });
  assert.equal(raw.status, 0);
  const replies = raw.out.trim().split("\n").map((l) => JSON.parse(l));
  assert.equal(replies.length, 3);
  assert.equal(replies[0].error.code, -32700);
  assert.equal(replies[0].id, null);
  assert.equal(replies[1].error.code, -32600);
  assert.deepEqual(replies[2], { jsonrpc: "2.0", id: "p", result: {} });

  // The human's next unlock accepts the submission and says from whom.
  const unlocked = await humanWithStderr(["list"]);
  assert.equal(unlocked.status, 0);
  assert.match(unlocked.err, /ℹ️ {2}Accepted 1 entry from agent assistant: new-svc \(bot\)\n/);
  const generated = human(["get", "--service", "new-svc"]).stdout;
  const m = /: (.+)\n/.exec(generated.split("\n").find((l) => l.includes("🔑")) + "\n");
  assert.ok(m, generated);
  for (const a of answers) {
    assert.ok(!a.includes(password), "a tool answer holds the password");
    assert.ok(!a.includes(m[1]), "a tool answer holds the generated password");
  }

  // Every call is in the audit log.
  const audit = human(["agent-audit"]).stdout;
  for (const line of [
    "assistant  list -  allow (1 entries visible)",
    "assistant  get GitHub  allow (mcp run_with_secret: sh)",
    "assistant  get github  allow (mcp run_with_secret: no-such-program-here)",
    "assistant  add new-svc  allow",
    "lister  get github  deny (scope)",
    "lister  add sneaky  deny (no write scope)",
  ]) assert.ok(audit.includes(line), `no audit record '${line}':\n${audit}`);
  assert.match(audit, /^Chain: OK/m);
  console.log("all checks passed");
} catch (e) {
  failed = true;
  console.error(e);
} finally {
  rmSync(work, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);

// A coding agent's host for tests/mcp/sdk_sessions_test.mjs: a process of its own, as each Claude
// Code window is, that starts the project's MCP server with the SDK's client and runs the project's
// hooks through a shell. The test drives it over IPC: {op: "connect"}, {op: "call", tool, args},
// {op: "hook", event, input}, {op: "disconnect"}; each is answered with {ok, value} or {ok: false, error}.
//
// Environment: KIV_MCP_SDK_DIR, OWL_PROGRAM, KIV_HOME and the project's base id in KIV_TEST_BASE.

import { spawnSync } from "node:child_process";
import { join } from "node:path";
import { pathToFileURL } from "node:url";

const sdk = (path) =>
    import(pathToFileURL(join(process.env.KIV_MCP_SDK_DIR, "node_modules/@modelcontextprotocol/sdk/dist/esm", path)).href);
const { Client } = await sdk("client/index.js");
const { StdioClientTransport } = await sdk("client/stdio.js");
const owl = process.env.OWL_PROGRAM;
const base = process.env.KIV_TEST_BASE;
let client = null;

const operations = {
    async connect() {
        client = new Client({ name: "test-host", version: "1.0.0" });
        const transport = new StdioClientTransport({ command: owl, args: ["mcp", "--session", base], env: process.env, stderr: "inherit" });
        await client.connect(transport);
    },
    async call({ tool, args }) {
        const result = await client.callTool({ name: tool, arguments: args ?? {} });
        return result.structuredContent;
    },
    async hook({ event, input, envFile }) {
        const env = envFile ? { ...process.env, CLAUDE_ENV_FILE: envFile } : process.env;
        const run = spawnSync("sh", ["-c", `"$OWL_PROGRAM" hook ${event} --session "$KIV_TEST_BASE"`], {
            input: JSON.stringify(input ?? {}),
            env,
            encoding: "utf8",
            timeout: 60000,
        });
        return { status: run.status, out: run.stdout, err: run.stderr };
    },
    async disconnect() {
        await client.close();
        client = null;
    },
};

process.on("message", async (request) => {
    try {
        process.send({ ok: true, value: await operations[request.op](request) });
    } catch (error) {
        process.send({ ok: false, error: String(error) });
    }
});
process.on("disconnect", async () => {
    if (client) await client.close().catch(() => {});
    process.exit(0);
});

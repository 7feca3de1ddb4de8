// Two coding-agent sessions of one project, as two Claude Code windows in one repository: each window
// (tests/mcp/session_host.mjs, a process of its own) starts the project's MCP server with the SDK's
// client, `owl mcp --session proj`, and runs the project's hooks, `owl hook EVENT --session proj`,
// through a shell. No id is given: both join, under different ids; each one's hooks see only its own
// messages; a send from one reaches the other; the ids stay with their sessions across a restart of
// one session's server.
//
// Environment: KIV_MCP_SDK_DIR (where scripts/fetch-mcp-sdk installed the SDK), OWL_PROGRAM (the owl
// program).

import assert from "node:assert/strict";
import { fork } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

assert.ok(process.env.KIV_MCP_SDK_DIR && process.env.OWL_PROGRAM, "KIV_MCP_SDK_DIR and OWL_PROGRAM must be set");
const home = mkdtempSync(join(tmpdir(), "kiv-sessions-"));
const env = { ...process.env, KIV_HOME: home, KIV_TEST_BASE: "proj" };
delete env.OWL;
const hosts = [];

// A window of the project: its host process, and a way to ask it to act (within a minute).
function window() {
    const child = fork(join(dirname(fileURLToPath(import.meta.url)), "session_host.mjs"), [], { env, stdio: ["ignore", "inherit", "inherit", "ipc"] });
    hosts.push(child);
    const ask = (request) =>
        new Promise((resolve, reject) => {
            const timer = setTimeout(() => reject(new Error(`${request.op}: no answer within 60 s`)), 60000);
            child.once("message", (answer) => {
                clearTimeout(timer);
                answer.ok ? resolve(answer.value) : reject(new Error(`${request.op}: ${answer.error}`));
            });
            child.send(request);
        });
    return {
        connect: () => ask({ op: "connect" }),
        disconnect: () => ask({ op: "disconnect" }),
        call: (tool, args) => ask({ op: "call", tool, args }),
        hook: (event, envFile) => ask({ op: "hook", event, envFile, input: { session_id: `s${hosts.length}` } }),
        id: async () => (await ask({ op: "call", tool: "whoami" })).owl_id,
    };
}

// What a prompt's hook hands the model, or "" when nothing waits.
async function shown(session) {
    const run = await session.hook("user-prompt-submit");
    assert.equal(run.status, 0, run.err);
    return run.out === "" ? "" : JSON.parse(run.out).hookSpecificOutput.additionalContext;
}

try {
    const first = window();
    const second = window();
    await first.connect();
    await second.connect();
    const [firstId, secondId] = [await first.id(), await second.id()];
    assert.deepEqual([firstId, secondId].sort(), ["proj", "proj-2"]);

    // Each window's session-start hook names its own agent for the session's commands.
    for (const [session, id] of [[first, firstId], [second, secondId]]) {
        const envFile = join(home, `env-${id}`);
        const run = await session.hook("session-start", envFile);
        assert.equal(run.status, 0, run.err);
        assert.equal(readFileSync(envFile, "utf8"), `export OWL='${id}'\nexport LIVE=1\n`);
    }

    // A send from one session reaches the other, and only the other.
    const sent = await first.call("send", { target: secondId, body: "the build is green" });
    assert.equal(sent.status, "sent");
    assert.equal(await shown(first), "");
    const toSecond = await shown(second);
    assert.ok(toSecond.includes(`messages for agent ${secondId}`), toSecond);
    assert.ok(toSecond.includes(`--- from ${firstId} at `) && toSecond.includes("the build is green"), toSecond);
    assert.equal(await shown(second), "", "shown once");
    await second.call("send", { target: firstId, body: "thanks" });
    assert.ok((await shown(first)).includes("thanks"));

    // The second window's server restarts: its session keeps its id, the first keeps its own.
    await second.disconnect();
    await second.connect();
    assert.equal(await second.id(), secondId);
    assert.equal(await first.id(), firstId);
    await first.call("send", { target: secondId, body: "still there?" });
    assert.ok((await shown(second)).includes("still there?"));

    console.log("owl mcp and owl hook: two sessions of one project, each its own agent");
} finally {
    for (const host of hosts) host.disconnect();
    await new Promise((resolve) => setTimeout(resolve, 500));
    rmSync(home, { recursive: true, force: true });
}

// Drives `owl mcp` with the MCP TypeScript SDK's client over stdio, as coding agents' hosts do: two
// sessions, alice and bob (bob pushing into a Claude Code channel, from alice only), in a home where
// no perch was made beforehand. They send to each other, bob's model is pushed what alice says, a
// ring from alice is answered by bob's send to its reply_to, an inbox waits for its next message,
// a waiting ring is cancelled, and a third session whose input closes during a ring ends at once.
// The client checks every structured result against the output schema the tool declared.
//
// Environment: KIV_MCP_SDK_DIR (where scripts/fetch-mcp-sdk installed the SDK), OWL_PROGRAM (the owl
// program).

import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdtempSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pathToFileURL } from "node:url";

const sdkDir = process.env.KIV_MCP_SDK_DIR;
const owl = process.env.OWL_PROGRAM;
assert.ok(sdkDir && owl, "KIV_MCP_SDK_DIR and OWL_PROGRAM must be set");
const sdk = (path) => import(pathToFileURL(join(sdkDir, "node_modules/@modelcontextprotocol/sdk/dist/esm", path)).href);
const { Client } = await sdk("client/index.js");
const { StdioClientTransport } = await sdk("client/stdio.js");
const { ResourceUpdatedNotificationSchema } = await sdk("types.js");

// Fails the test instead of waiting for ever.
function within(ms, promise, what) {
    let timer;
    const limit = new Promise((_, reject) => {
        timer = setTimeout(() => reject(new Error(`${what}: nothing within ${ms} ms`)), ms);
    });
    return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

async function until(condition, ms, what) {
    const deadline = Date.now() + ms;
    while (!condition()) {
        if (Date.now() > deadline) throw new Error(`${what}: not within ${ms} ms`);
        await new Promise((resolve) => setTimeout(resolve, 20));
    }
}

const home = mkdtempSync(join(tmpdir(), "kiv-mcp-sdk-"));
const owlery = join(home, "owlery");
const env = { ...process.env, KIV_HOME: home };
const sessions = [];

// A host's session: its client, and the channel notifications it was pushed.
async function session(id, flags = []) {
    const client = new Client({ name: `host-of-${id}`, version: "1.0.0" });
    const pushed = [];
    client.fallbackNotificationHandler = async (notification) => {
        if (notification.method === "notifications/claude/channel") pushed.push(notification.params);
    };
    const transport = new StdioClientTransport({ command: owl, args: ["mcp", "--id", id, ...flags], env, stderr: "inherit" });
    await within(30000, client.connect(transport), `${id}: initialize`);
    sessions.push(client);
    return { client, pushed };
}

const structured = async (client, name, args, options) =>
    (await client.callTool({ name, arguments: args }, undefined, options)).structuredContent;
const ringPerches = (caller) => (existsSync(owlery) ? readdirSync(owlery).filter((name) => name.startsWith(`${caller}-ring-`)) : []);

try {
    const alice = await session("alice");
    const bob = await session("bob", ["--channel", "--allow-from", "alice"]);
    assert.equal(alice.client.getServerVersion().name, "owl");
    assert.equal(alice.client.getServerCapabilities().experimental, undefined);
    assert.deepEqual(bob.client.getServerCapabilities().experimental, { "claude/channel": {} });
    assert.match(bob.client.getInstructions(), /not from the user/);

    const { tools } = await alice.client.listTools();
    assert.deepEqual(tools.map((tool) => tool.name), ["send", "ring", "list", "inbox", "log", "whoami", "doctor"]);

    // Both sessions are agents for as long as they run.
    const listed = await structured(alice.client, "list", { online_only: true });
    assert.deepEqual(listed.online.map((entry) => [entry.id, entry.state, entry.is_live]), [["alice", "live", true], ["bob", "live", true]]);
    assert.deepEqual(await structured(bob.client, "whoami", {}), { owl_id: "bob", is_live: true });

    // alice → bob: sent, and pushed into bob's session.
    assert.deepEqual(await structured(alice.client, "send", { target: "bob", body: "hello bob" }), { target: "bob", status: "sent", queued: false });
    await until(() => bob.pushed.length === 1, 10000, "bob's channel notification");
    assert.equal(bob.pushed[0].content, "hello bob");
    assert.equal(bob.pushed[0].meta.from, "alice");
    assert.ok(["tcp", "spool"].includes(bob.pushed[0].meta.via));
    assert.match(bob.pushed[0].meta.received, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
    assert.equal(bob.pushed[0].meta.reply_to, undefined);

    // bob → alice: sent; alice has no channel, so it waits in her inbox, and her host is told.
    const updated = new Promise((resolve) => {
        alice.client.setNotificationHandler(ResourceUpdatedNotificationSchema, (notification) => resolve(notification.params.uri));
    });
    await alice.client.subscribeResource({ uri: "kiv://inbox/alice" });
    assert.deepEqual(await structured(bob.client, "send", { target: "alice", body: "hello alice" }), { target: "alice", status: "sent", queued: false });
    assert.equal(await within(10000, updated, "alice's inbox update"), "kiv://inbox/alice");
    const inbox = await structured(alice.client, "inbox", {});
    assert.deepEqual(inbox.messages.map((m) => [m.from, m.body]), [["bob", "hello alice"]]);
    const history = await structured(alice.client, "log", { id: "alice", grep: "HELLO" });
    assert.deepEqual(history.messages.map((m) => [m.from, m.to, m.body, m.waiting]), [["bob", "alice", "hello alice", false]]);

    // An inbox that waits is answered when the next message comes, and the session answers meanwhile.
    const waiting = structured(alice.client, "inbox", { wait_seconds: 60 });
    await within(5000, alice.client.ping(), "a ping while the inbox waits");
    await structured(bob.client, "send", { target: "alice", body: "second" });
    assert.deepEqual((await within(30000, waiting, "the waiting inbox")).messages.map((m) => m.body), ["second"]);

    // A ring from alice reaches bob's session with reply_to; bob's model answers with send.
    const ring = structured(alice.client, "ring", { target: "bob", body: "what is 6 x 7?", timeout_seconds: 60 });
    await until(() => bob.pushed.length === 2, 10000, "the question in bob's session");
    const question = bob.pushed[1];
    assert.equal(question.content, "what is 6 x 7?");
    assert.match(question.meta.reply_to, /^alice-ring-\d+-\d+$/);
    await within(5000, alice.client.ping(), "a ping while the ring waits");
    assert.equal((await structured(bob.client, "send", { target: question.meta.reply_to, body: "42" })).status, "sent");
    assert.deepEqual(await within(30000, ring, "the ring"), { target: "bob", status: "sent_and_replied", reply: "42" });

    // A sender bob does not take pushes from: the message waits in his inbox.
    assert.equal(execFileSync(owl, ["send", "bob", "from eve", "--from", "eve"], { env }).toString().trim(), "sent to bob");
    const bobsInbox = await structured(bob.client, "inbox", {});
    assert.deepEqual(bobsInbox.messages.map((m) => [m.from, m.body]), [["eve", "from eve"]]);
    assert.equal(bob.pushed.length, 2);

    // A cancelled ring stops waiting at once: its answer perch goes, and the session goes on.
    const controller = new AbortController();
    const cancelled = structured(alice.client, "ring", { target: "bob", body: "never mind", timeout_seconds: 600 }, { signal: controller.signal });
    await until(() => bob.pushed.length === 3, 10000, "the second question in bob's session");
    controller.abort();
    await assert.rejects(cancelled);
    await until(() => ringPerches("alice").length === 0, 10000, "the cancelled ring's perch to go");
    await within(5000, alice.client.ping(), "a ping after the cancel");

    // A session whose input closes while a ring waits ends within a second, its perch given back.
    const carol = spawn(owl, ["mcp", "--id", "carol"], { env, stdio: ["pipe", "pipe", "inherit"] });
    const carolExit = new Promise((resolve) => carol.on("exit", (code) => resolve(code)));
    let carolOut = "";
    carol.stdout.on("data", (chunk) => (carolOut += chunk));
    carol.stdin.write(JSON.stringify({ jsonrpc: "2.0", id: 1, method: "initialize", params: { protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "raw", version: "1" } } }) + "\n");
    carol.stdin.write(JSON.stringify({ jsonrpc: "2.0", method: "notifications/initialized" }) + "\n");
    carol.stdin.write(JSON.stringify({ jsonrpc: "2.0", id: 2, method: "tools/call", params: { name: "ring", arguments: { target: "alice", body: "anyone?", timeout_seconds: 600 } } }) + "\n");
    await until(() => ringPerches("carol").length === 1 && existsSync(join(owlery, "carol", "ready")), 30000, "carol's ring to wait");
    const closed = Date.now();
    carol.stdin.end();
    assert.equal(await within(10000, carolExit, "carol to end"), 0);
    const took = Date.now() - closed;
    assert.ok(took <= 1000, `carol ended ${took} ms after its input closed`);
    assert.ok(!existsSync(join(owlery, "carol", "ready")), "carol's perch is released");
    assert.deepEqual(ringPerches("carol"), []);
    assert.ok(!carolOut.includes('"id":2'), "the cut ring is not answered");

    console.log("owl mcp: two sessions talked as the SDK client expects");
} finally {
    for (const client of sessions) await client.close().catch(() => {});
    rmSync(home, { recursive: true, force: true });
}

// Drives `owl mcp` with the MCP TypeScript SDK's client over stdio, as a coding agent's host does:
// initialize, list the tools, call each against a home of the test's own with a real listening agent,
// subscribe to the inbox and receive the update when a message is sent to it. The client checks every
// structured result against the output schema the tool declared.
//
// Environment: KIV_MCP_SDK_DIR (where scripts/fetch-mcp-sdk installed the SDK), OWL_PROGRAM (the owl
// program), KIV_TEST_RESPONDER (the test responder program).

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pathToFileURL } from "node:url";

const sdkDir = process.env.KIV_MCP_SDK_DIR;
const owl = process.env.OWL_PROGRAM;
const responder = process.env.KIV_TEST_RESPONDER;
assert.ok(sdkDir && owl && responder, "KIV_MCP_SDK_DIR, OWL_PROGRAM and KIV_TEST_RESPONDER must be set");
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

const home = mkdtempSync(join(tmpdir(), "kiv-mcp-sdk-"));
const env = { ...process.env, KIV_HOME: home };
let listener;
let client;
try {
    mkdirSync(join(home, "owlery", "me"), { recursive: true });
    listener = spawn(owl, ["listen", "reviewer", "--exec", responder, "upper"], { env, stdio: ["ignore", "ignore", "pipe"] });
    await within(30000, new Promise((resolve, reject) => {
        let text = "";
        listener.stderr.on("data", (chunk) => {
            text += chunk;
            if (text.includes("listening as reviewer on ")) resolve();
        });
        listener.on("exit", (code) => reject(new Error(`owl listen ended with ${code}: ${text}`)));
    }), "owl listen");

    client = new Client({ name: "kiv-test", version: "1.0.0" });
    const transport = new StdioClientTransport({ command: owl, args: ["mcp", "--id", "me"], env, stderr: "inherit" });
    await within(30000, client.connect(transport), "initialize");
    assert.equal(client.getServerVersion().name, "owl");
    assert.equal(client.getServerCapabilities().resources.subscribe, true);

    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((tool) => tool.name), ["send", "ring", "list", "inbox", "whoami", "doctor"]);

    const { resources } = await client.listResources();
    assert.deepEqual(resources.map((resource) => resource.uri), ["kiv://inbox/me"]);
    const updated = new Promise((resolve) => {
        client.setNotificationHandler(ResourceUpdatedNotificationSchema, (notification) => resolve(notification.params.uri));
    });
    await client.subscribeResource({ uri: "kiv://inbox/me" });

    // Each call is validated by the client against the tool's output schema.
    const sent = await client.callTool({ name: "send", arguments: { target: "me", body: "note to self" } });
    assert.deepEqual(sent.structuredContent, { target: "me", status: "queued", queued: true });
    assert.deepEqual(JSON.parse(sent.content[0].text), sent.structuredContent);
    assert.equal(await within(10000, updated, "the inbox update"), "kiv://inbox/me");

    const rung = await client.callTool({ name: "ring", arguments: { target: "reviewer", body: "are you there?", timeout_seconds: 60 } });
    assert.deepEqual(rung.structuredContent, { target: "reviewer", status: "sent_and_replied", reply: "ARE YOU THERE?" });

    const listed = await client.callTool({ name: "list", arguments: { online_only: true } });
    assert.deepEqual(listed.structuredContent.online.map((entry) => entry.id), ["reviewer"]);

    const whoami = await client.callTool({ name: "whoami", arguments: {} });
    assert.deepEqual(whoami.structuredContent, { owl_id: "me", is_live: false });

    const read = await client.readResource({ uri: "kiv://inbox/me" });
    assert.equal(JSON.parse(read.contents[0].text).messages.length, 1);
    const inbox = await client.callTool({ name: "inbox", arguments: {} });
    assert.deepEqual(inbox.structuredContent.messages.map((m) => [m.from, m.body, m.via]), [["me", "note to self", "spool"]]);
    const again = await client.callTool({ name: "inbox", arguments: { peek: true } });
    assert.deepEqual(again.structuredContent.messages, []);

    const doctor = await client.callTool({ name: "doctor", arguments: {} });
    const { checks, pass_count, warn_count, fail_count } = doctor.structuredContent;
    assert.equal(pass_count + warn_count + fail_count, checks.length);

    const refused = await client.callTool({ name: "send", arguments: { target: "me", body: "x", from: "boss\nfake" } });
    assert.equal(refused.isError, true);
    await client.close();
    console.log("owl mcp: every exchange as the SDK client expects");
} finally {
    if (client) await client.close().catch(() => {});
    if (listener && listener.exitCode === null) {
        writeFileSync(join(home, "owlery", "reviewer", "poison"), "");
        await within(30000, new Promise((resolve) => listener.on("exit", resolve)), "owl listen to end").catch(() => listener.kill("SIGKILL"));
    }
    rmSync(home, { recursive: true, force: true });
}

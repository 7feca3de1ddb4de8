// The page of `owl web` in a real browser: Debian's chromium, headless, driven by playwright-core.
// Two agents listen; the page lists them, shows a message sent by `owl send` as it arrives, sends one
// from its form that the listener prints, stops an agent once the person confirms, and shows a body
// holding <script> as text. The server refuses a request without the token, one with a foreign Host,
// and a post from a page of another origin (a form, and a script's JSON). The screenshot of the page
// that docs/web.md shows is taken on the way.
//
// Environment: KIV_WEB_DRIVER_DIR (where scripts/fetch-web-driver installed playwright-core),
// OWL_PROGRAM (the owl program), KIV_WEB_SCREENSHOT (where to write the screenshot; none when unset),
// OWL_RUNNER (a program that runs owl, such as wine for a Windows build; none when unset).

import assert from "node:assert/strict";
import { spawn, spawnSync, execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import http from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createRequire } from "node:module";

const driverDir = process.env.KIV_WEB_DRIVER_DIR;
const owl = process.env.OWL_PROGRAM;
const runner = process.env.OWL_RUNNER || "";
const screenshot = process.env.KIV_WEB_SCREENSHOT || "";
assert.ok(driverDir && owl, "KIV_WEB_DRIVER_DIR and OWL_PROGRAM must be set");
const { chromium } = createRequire(join(driverDir, "node_modules", "/"))("playwright-core");

// The longest any one wait lasts: far beyond what each takes, and a process's start under wine.
const LIMIT_MS = 30000;

async function until(condition, ms, what) {
    const deadline = Date.now() + ms;
    for (;;) {
        if (await condition()) return;
        if (Date.now() > deadline) throw new Error(`${what}: not within ${ms} ms`);
        await new Promise((resolve) => setTimeout(resolve, 20));
    }
}

// The browser on PATH, as a user's would be found (Debian's chromium here).
function browserOnPath() {
    const found = spawnSync("sh", ["-c", "command -v chromium"], { encoding: "utf8" });
    assert.equal(found.status, 0, "chromium is not on PATH (scripts/install-deps linux installs it)");
    return found.stdout.trim();
}

const home = mkdtempSync(join(tmpdir(), "kiv-web-"));
// A Windows owl under wine sees the host's root as drive Z:.
const env = { ...process.env, KIV_HOME: runner ? `Z:${home}` : home, WINEDEBUG: "-all" };
const command = (args) => (runner ? [runner, [owl, ...args]] : [owl, args]);

function owlRun(...args) {
    const [program, full] = command(args);
    return execFileSync(program, full, { env, encoding: "utf8", timeout: LIMIT_MS * 2 });
}

// A program that runs beside the test: what it writes is kept, and it is ended at the end.
const running = [];
function start(...args) {
    const [program, full] = command(args);
    const child = spawn(program, full, { env, stdio: ["ignore", "pipe", "pipe"] });
    const started = { child, out: "", err: "", exited: null };
    child.stdout.on("data", (data) => { started.out += data; });
    child.stderr.on("data", (data) => { started.err += data; });
    child.on("exit", (code, signal) => { started.exited = { code, signal }; });
    running.push(started);
    return started;
}

async function listening(id) {
    const listener = start("listen", id, "--json");
    await until(() => listener.err.includes(`listening as ${id} on `), LIMIT_MS * 2, `${id} listening (${listener.err})`);
    return listener;
}

// A request of our own, not the browser's, answered with its status.
function request(url, { method = "GET", headers = {}, body } = {}) {
    return new Promise((resolve, reject) => {
        const sent = http.request(url, { method, headers, timeout: LIMIT_MS }, (answer) => {
            answer.resume();
            answer.on("end", () => resolve(answer.statusCode));
        });
        sent.on("timeout", () => sent.destroy(new Error(`${url}: no answer`)));
        sent.on("error", reject);
        if (body) sent.write(body);
        sent.end();
    });
}

// A page of another origin on this machine (127.0.0.1 at another port: the same site, so the
// browser sends the page's cookie with what it posts): a form posted as forms are, and a script's
// JSON post, both to the owl page's send.
function startOtherOrigin(target) {
    const page = `<!DOCTYPE html><html><body>
<form id="f" method="POST" action="${target}/api/send" enctype="application/x-www-form-urlencoded">
<input name="to" value="scout"><input name="from" value="mallory"><input name="body" value="posted by another origin">
</form>
<script>
window.tryFetch = () => fetch("${target}/api/send", { method: "POST", credentials: "include",
    headers: { "Content-Type": "application/json", "X-Owl-Page-Token": "guessed" },
    body: JSON.stringify({ to: "scout", from: "mallory", body: "fetched by another origin" }) })
  .then((r) => "answered " + r.status, (e) => "refused: " + e.message);
</script></body></html>`;
    const server = http.createServer((req, res) => {
        res.writeHead(200, { "Content-Type": "text/html" });
        res.end(page);
    });
    return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

let browser;
let other;
try {
    const scout = await listening("scout");
    const sentry = await listening("sentry");
    const web = start("web", "--port", "0");
    await until(() => /serving the page of this home at http:\/\/\S+\n/.test(web.err), LIMIT_MS * 2, `owl web (${web.err})`);
    const url = web.err.match(/at (http:\/\/\S+)\n/)[1];
    const origin = new URL(url).origin;

    browser = await chromium.launchPersistentContext(mkdtempSync(join(tmpdir(), "kiv-web-browser-")), {
        executablePath: browserOnPath(),
        headless: true,
        viewport: { width: 1400, height: 1000 },
        args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
               "--disable-component-update", "--disable-sync"],
    });
    browser.setDefaultTimeout(LIMIT_MS);
    const page = browser.pages()[0] || await browser.newPage();
    const problems = [];
    page.on("pageerror", (error) => problems.push(error.message));
    page.on("console", (message) => { if (message.type() === "error") problems.push(message.text()); });

    // The printed address opens the page, and its token leaves the address.
    await page.goto(url);
    assert.equal(page.url(), `${origin}/`);
    const counter = (name) => page.evaluate((key) => Number(document.body.dataset[key] || 0), name);

    // Both agents, online.
    for (const id of ["scout", "sentry"]) {
        await page.locator(`#agents tr[data-id="${id}"] .dot.online`).waitFor();
    }
    await until(async () => (await counter("streamOpens")) > 0, LIMIT_MS, "the live stream");

    // A message sent by owl send shows as it arrives, without the page asking.
    const historyLoads = await counter("historyLoads");
    const sentAt = Date.now();
    owlRun("send", "scout", "sent by owl send", "--from", "boss");
    await page.locator("#live li", { hasText: "sent by owl send" }).waitFor();
    console.log(`the message sent by owl send showed ${Date.now() - sentAt} ms after owl send began`);
    assert.equal(await counter("historyLoads"), historyLoads);
    assert.match(await page.locator("#live li").first().innerText(), /boss → scout/);

    // Sent from the form, as the sender the person chose: the listener prints it.
    await page.fill("#send-from", "the-person");
    await page.fill("#send-to", "scout");
    await page.fill("#send-body", "sent from the page");
    await page.click("#send-button");
    await page.locator("#send-result", { hasText: "sent to scout" }).waitFor();
    await until(() => scout.out.includes('"body":"sent from the page"'), LIMIT_MS, "the listener printing the page's message");
    assert.match(scout.out, /"from":"the-person","body":"sent from the page"/);

    // A body that holds markup is shown as the text it is, in the stream and in the history.
    const markup = `<script>window.owned = 1</script><img src="x" onerror="window.owned = 2">`;
    owlRun("send", "scout", markup, "--from", "boss");
    const shown = page.locator("#live li .body", { hasText: "window.owned = 1" });
    await shown.waitFor();
    assert.equal(await shown.textContent(), markup);
    await page.click("#history-form button");
    await until(async () => (await counter("historyLoads")) > historyLoads, LIMIT_MS, "the history read again");
    assert.equal(await page.locator("#history td.body", { hasText: "window.owned" }).textContent(), markup);
    assert.equal(await page.evaluate(() => window.owned), undefined);
    assert.equal(await page.locator("main img, main script").count(), 0);

    // The picture of who talks to whom, drawn again with what came, and the screenshot of it all.
    const trafficLoads = await counter("trafficLoads");
    await page.click("#traffic-form button");
    await until(async () => (await counter("trafficLoads")) > trafficLoads, LIMIT_MS, "the picture drawn again");
    assert.equal(await page.locator('#graph .node[data-id="scout"]').count(), 1);
    assert.ok((await page.locator("#graph path.edge").count()) >= 2);
    if (screenshot) await page.screenshot({ path: screenshot, fullPage: true });

    // Stop asks first: refused, nothing is asked of the server; confirmed, the agent ends.
    let stops = 0;
    page.on("request", (sent) => { if (sent.url().endsWith("/api/stop")) stops += 1; });
    page.once("dialog", (dialog) => dialog.dismiss());
    await page.click('#agents tr[data-id="sentry"] button.stop');
    await page.evaluate(() => true);  // after the click's handler, which the page runs first
    assert.equal(stops, 0);
    assert.equal(sentry.exited, null);
    let asked = "";
    page.once("dialog", (dialog) => { asked = dialog.message(); dialog.accept(); });
    await page.click('#agents tr[data-id="sentry"] button.stop');
    await until(() => sentry.exited !== null, LIMIT_MS, "sentry ending");
    assert.match(asked, /^Stop sentry\?/);
    assert.equal(stops, 1);
    await page.locator("#notice", { hasText: "stopped sentry" }).waitFor();
    await page.locator('#agents tr[data-id="sentry"] .dot:not(.online)').waitFor();

    // Refused: no token; a foreign Host, even with the cookie; a post from another origin.
    const cookies = await browser.cookies(origin);
    assert.equal(cookies.length, 1);
    assert.equal(cookies[0].httpOnly, true);
    assert.equal(cookies[0].sameSite, "Strict");
    const cookie = `${cookies[0].name}=${cookies[0].value}`;
    assert.equal(await request(`${origin}/api/agents`), 403);
    assert.equal(await request(`${origin}/api/agents`, { headers: { Cookie: cookie } }), 200);
    assert.equal(await request(`${origin}/api/agents`, { headers: { Cookie: cookie, Host: `attacker.example:${new URL(origin).port}` } }), 421);

    other = await startOtherOrigin(origin);
    const attacker = await browser.newPage();
    await attacker.goto(`http://127.0.0.1:${other.address().port}/`);
    const [posted] = await Promise.all([
        attacker.waitForResponse((answer) => answer.url() === `${origin}/api/send`),
        attacker.evaluate(() => document.getElementById("f").submit()),
    ]);
    assert.equal(posted.status(), 403);
    await attacker.close();
    const script = await browser.newPage();
    await script.goto(`http://127.0.0.1:${other.address().port}/`);
    assert.match(await script.evaluate(() => window.tryFetch()), /^refused: /);
    await script.close();
    // What reached scout: the three messages of the test, none of another origin's.
    const bodies = scout.out.trim().split("\n").map((line) => JSON.parse(line).body);
    assert.deepEqual(bodies, ["sent by owl send", "sent from the page", markup]);

    assert.deepEqual(problems.filter((text) => !text.includes("Failed to load resource")), []);
    console.log("1 passed, 0 failed");
} finally {
    if (browser) await browser.close();
    if (other) other.close();
    for (const { child, exited } of running) if (exited === null) child.kill("SIGKILL");
    rmSync(home, { recursive: true, force: true });
}

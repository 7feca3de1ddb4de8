// How quickly the page of `owl web` is ready in a real browser over a large home (bench/web_fixture.py:
// 1,000 agents, 100,000 messages of history): Debian's chromium, headless, through playwright-core.
// Measured, each ROUNDS times:
//   first paint     from the page's request until the agents, the history (the newest 200 of every
//                   agent) and the picture of the last hour are drawn
//   history filter  from the filter's Show until the table is drawn again (a sender, then a text)
//   picture span    from Draw with the last day until the picture and the timeline are drawn again
//   agents filter   from a key in the agents' filter until the table shows what matches
//   live message    from `owl send` starting until its line shows in the live list
// Prints one JSON object: for each, the median and the slowest in milliseconds.
//
// Usage: node bench/web_bench.mjs   (environment: KIV_WEB_DRIVER_DIR, OWL_PROGRAM, KIV_HOME, ROUNDS)

import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createRequire } from "node:module";

const { chromium } = createRequire(join(process.env.KIV_WEB_DRIVER_DIR, "node_modules", "/"))("playwright-core");
const owl = process.env.OWL_PROGRAM;
const rounds = Number(process.env.ROUNDS || 5);
const LIMIT_MS = 60000;

async function until(condition, what) {
    const deadline = Date.now() + LIMIT_MS;
    while (!(await condition())) {
        if (Date.now() > deadline) throw new Error(`${what}: not within ${LIMIT_MS} ms`);
        await new Promise((resolve) => setTimeout(resolve, 2));
    }
}

const web = spawn(owl, ["web"], { stdio: ["ignore", "ignore", "pipe"] });
let said = "";
web.stderr.on("data", (data) => { said += data; });
const times = { first_paint: [], history_filter: [], picture_span: [], agents_filter: [], live_message: [] };
let browser;
try {
    await until(() => /at http:\/\/\S+\n/.test(said), "owl web");
    const url = said.match(/at (http:\/\/\S+)\n/)[1];
    browser = await chromium.launchPersistentContext(mkdtempSync(join(tmpdir(), "kiv-web-bench-")), {
        executablePath: execFileSync("sh", ["-c", "command -v chromium"], { encoding: "utf8" }).trim(),
        headless: true,
        viewport: { width: 1400, height: 1000 },
        args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
               "--disable-component-update", "--disable-sync"],
    });
    const page = browser.pages()[0] || await browser.newPage();
    const counter = (name) => page.evaluate((key) => Number(document.body.dataset[key] || 0), name);
    const ready = async () => (await counter("agentLoads")) > 0 && (await counter("historyLoads")) > 0 &&
        (await counter("trafficLoads")) > 0;
    // The token becomes the cookie; this first load is let end before the first measured one.
    await page.goto(url);
    await until(ready, "the first load");

    for (let round = 0; round < rounds; ++round) {
        const begun = Date.now();
        await page.reload();
        await until(ready, "the first paint");
        times.first_paint.push(Date.now() - begun);
        await until(async () => (await counter("streamOpens")) > 0, "the stream");

        for (const [name, value] of [["from", `agent${String(round * 7).padStart(4, "0")}`], ["grep", "zz"]]) {
            await page.fill("#history-form [name=from]", "");
            await page.fill("#history-form [name=grep]", "");
            await page.fill(`#history-form [name=${name}]`, value);
            const loads = await counter("historyLoads");
            const started = Date.now();
            await page.click("#history-form button");
            await until(async () => (await counter("historyLoads")) > loads, "the history filter");
            times.history_filter.push(Date.now() - started);
        }

        await page.selectOption("#traffic-form select", "24h");
        const drawn = await counter("trafficLoads");
        const asked = Date.now();
        await page.click("#traffic-form button");
        await until(async () => (await counter("trafficLoads")) > drawn, "the picture");
        times.picture_span.push(Date.now() - asked);

        const typed = Date.now();
        await page.fill("#agent-filter", `agent0${round}`);
        await until(async () => (await page.locator("#agents tbody tr").count()) === 100, "the agents filter");
        times.agents_filter.push(Date.now() - typed);
        await page.fill("#agent-filter", "");

        const body = `live message ${round}`;
        const sent = Date.now();
        execFileSync(owl, ["send", "agent0001", body, "--from", "bench"]);
        await page.locator("#live li", { hasText: body }).waitFor({ timeout: LIMIT_MS });
        times.live_message.push(Date.now() - sent);
    }
    const summary = {};
    for (const [name, list] of Object.entries(times)) {
        const sorted = [...list].sort((a, b) => a - b);
        summary[name] = { median_ms: sorted[Math.floor(sorted.length / 2)], max_ms: sorted[sorted.length - 1], runs: sorted.length };
    }
    console.log(JSON.stringify(summary));
} finally {
    if (browser) await browser.close();
    web.kill("SIGINT");
}

// A headless Chromium that a test drives one command at a time: each line on standard input is
// a JSON command, each line on standard output the JSON answer {"ok": true, "value": ...} or
// {"ok": false, "error": "..."}. The test holds the logic; this only touches the page.
//
//   node browser_driver.js CHROMIUM PLAYWRIGHT_CORE_DIR
//
// Commands: {"cmd": "goto", "url"}, {"cmd": "wait", "selector", "text"?, "count"?},
// {"cmd": "click", "selector", "text"?}, {"cmd": "text", "selector"},
// {"cmd": "texts", "selector"}, {"cmd": "html", "selector"}, {"cmd": "eval", "js"},
// {"cmd": "url"}, {"cmd": "frames"}, {"cmd": "console"}, {"cmd": "screenshot", "path", "full"?}, {"cmd": "fill", "selector",
// "value"}, {"cmd": "download", "selector", "text"?, "path"} (clicks, saves the download),
// {"cmd": "clipboard"} (the clipboard's text), {"cmd": "validate_har", "path"} (the HAR 1.2
// schema's complaints, [] for none), {"cmd": "replay_har", "path", "urls"} (what a fresh context
// served from that HAR only gets for each URL: {url, status, headers, body} with the body in
// Base64, or {url, error}), {"cmd": "close"}.
"use strict";

const fs = require("fs");
const path = require("path");
const readline = require("readline");

const [chromiumPath, playwrightDir] = process.argv.slice(2);
const { chromium } = require(playwrightDir);

// Every wait of a step is bounded by this; a test step that needs longer is a failure.
const STEP_TIMEOUT_MS = 15000;

// The visible elements of `selector`, those containing `text` when it is given.
function visible(selector, text) {
  const withText = text === undefined ? selector : `${selector}:has-text(${JSON.stringify(text)})`;
  return `${withText} >> visible=true`;
}

async function main() {
  const browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    // Containers and root users have no namespace sandbox; the page is our own, on 127.0.0.1.
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
  });
  const context = await browser.newContext({ viewport: { width: 1400, height: 1000 },
                                             acceptDownloads: true });
  // The page copies commands and bodies; the test reads them back.
  await context.grantPermissions(["clipboard-read", "clipboard-write"]);
  const page = await context.newPage();
  page.setDefaultTimeout(STEP_TIMEOUT_MS);
  const consoleLines = [];
  page.on("console", (m) => consoleLines.push(`${m.type()}: ${m.text()}`));
  page.on("pageerror", (e) => consoleLines.push(`pageerror: ${e.message}`));

  const commands = {
    async goto(c) {
      const response = await page.goto(c.url, { waitUntil: "load" });
      return response ? response.status() : null;
    },
    async wait(c) {
      if (c.count !== undefined) {
        await page.waitForFunction(
          ([sel, n]) => document.querySelectorAll(sel).length === n, [c.selector, c.count],
          { timeout: STEP_TIMEOUT_MS });
        return c.count;
      }
      await page.locator(visible(c.selector, c.text)).first().waitFor({ state: "visible" });
      return true;
    },
    async click(c) {
      await page.locator(visible(c.selector, c.text)).first().click();
      return true;
    },
    async text(c) {
      return await page.locator(visible(c.selector)).first().innerText();
    },
    async texts(c) {
      return await page.locator(c.selector).allInnerTexts();
    },
    async html(c) {
      return await page.locator(visible(c.selector)).first().innerHTML();
    },
    async eval(c) {
      return await page.evaluate(c.js);
    },
    // The page's JavaScript heap in bytes after a full garbage collection (DevTools protocol).
    async heap() {
      const cdp = await context.newCDPSession(page);
      await cdp.send("HeapProfiler.collectGarbage");
      const usage = await cdp.send("Runtime.getHeapUsage");
      await cdp.detach();
      return usage.usedSize;
    },
    async url() {
      return page.url();
    },
    // The page's frames: the URL each shows and the text of its body ("" where it has none
    // that can be read).
    async frames() {
      return await Promise.all(page.frames().map(async (f) => ({
        url: f.url(),
        text: await f.evaluate(() => (document.body ? document.body.innerText : "")).catch(() => ""),
      })));
    },
    async console() {
      return consoleLines.slice();
    },
    async fill(c) {
      await page.locator(visible(c.selector)).first().fill(c.value);
      return true;
    },
    async download(c) {
      const [download] = await Promise.all([
        page.waitForEvent("download"),
        page.locator(visible(c.selector, c.text)).first().click(),
      ]);
      await download.saveAs(c.path);
      return download.suggestedFilename();
    },
    async clipboard() {
      return await page.evaluate(() => navigator.clipboard.readText());
    },
    async validate_har(c) {
      const validator = require(path.join(playwrightDir, "..", "har-validator"));
      try {
        await validator.har(JSON.parse(fs.readFileSync(c.path, "utf8")));
        return [];
      } catch (e) {
        if (!e.errors) return [String(e)];
        return e.errors.map((x) => `${x.dataPath || x.instancePath || ""} ${x.message}`);
      }
    },
    // A HAR consumer of the field reads the file back: nothing reaches the network, a URL the
    // HAR lacks is aborted. The first URL is opened as the page, so that the rest are fetched
    // from its origin.
    async replay_har(c) {
      const replay = await browser.newContext();
      try {
        await replay.routeFromHAR(c.path, { notFound: "abort" });
        const served = await replay.newPage();
        served.setDefaultTimeout(STEP_TIMEOUT_MS);
        await served.goto(c.urls[0], { waitUntil: "load" });
        return await served.evaluate(async (urls) => Promise.all(urls.map(async (url) => {
          try {
            const response = await fetch(url, { cache: "no-store" });
            const bytes = new Uint8Array(await response.arrayBuffer());
            let binary = "";
            for (let i = 0; i < bytes.length; i += 0x8000) {
              binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
            }
            return { url, status: response.status, headers: Object.fromEntries(response.headers),
                     body: btoa(binary) };
          } catch (e) {
            return { url, error: String(e) };
          }
        })), c.urls);
      } finally {
        await replay.close();
      }
    },
    async screenshot(c) {
      // The whole page unless "full" is false (a long body makes a huge image).
      await page.screenshot({ path: c.path, fullPage: c.full !== false });
      return c.path;
    },
  };

  const lines = readline.createInterface({ input: process.stdin });
  for await (const line of lines) {
    if (!line.trim()) continue;
    const c = JSON.parse(line);
    if (c.cmd === "close") break;
    let answer;
    try {
      const run = commands[c.cmd];
      if (!run) throw new Error(`unknown command ${c.cmd}`);
      answer = { ok: true, value: await run(c) };
    } catch (e) {
      answer = { ok: false, error: String(e && e.message ? e.message : e) };
    }
    process.stdout.write(JSON.stringify(answer) + "\n");
  }
  // Leaving the loop leaves the reader open on stdin, which would keep node running.
  lines.close();
  await browser.close();
  process.exit(0);
}

main().catch((e) => {
  process.stderr.write(`browser driver failed: ${e && e.stack ? e.stack : e}\n`);
  process.exit(1);
});

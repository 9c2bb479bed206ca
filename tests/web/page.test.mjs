// The page in Debian's Chromium, driven as a user drives it: by the controls' names.
// Its files must equal the tool's, byte for byte (SHA-256), in both of its modes.
//   node page.test.mjs PAGE TOOL ARCHIVE NODE_MODULES
// Exits 77 (a skip, for CTest) without Chromium or puppeteer-core, saying why.
import { createHash } from "node:crypto";
import { createReadStream, existsSync, mkdtempSync, readdirSync, rmSync, utimesSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { execFileSync } from "node:child_process";
import { tmpdir } from "node:os";
import { basename, join } from "node:path";

const [page, tool, archive, modules] = process.argv.slice(2);
const chromium = "/usr/lib/chromium/chromium"; // not /usr/bin's wrapper: it outlives a kill
const firefox = "/usr/lib/firefox-esr/firefox-esr";
for (const [path, fix] of [[chromium, "apt-get install chromium"], [join(modules, "puppeteer-core"), "bash scripts/deps.sh --web"]])
  if (!existsSync(path)) (console.log(`skip: no ${path}: ${fix}`), process.exit(77));
const puppeteer = createRequire(join(modules, "/"))("puppeteer-core");
const scratch = mkdtempSync(join(tmpdir(), "dorvu-web-"));
let failed = 0, bad = false;
const check = (ok, what) => ok || ((bad = true), console.log(`FAILED: ${what}`));
const sha = (path) => new Promise((ok) => createReadStream(path).pipe(createHash("sha256")).on("finish", function () { ok(this.digest("hex")); }));

// The tool's own files for rep and map, by name.
async function toolfiles(rep, map) {
  const dir = mkdtempSync(join(scratch, "tool-"));
  execFileSync("ln", ["-s", archive, join(dir, "dorvu.dat")]);
  execFileSync(tool, [String(rep), ...(map ? ["-"] : [])], { cwd: dir });
  const want = {};
  for (const n of readdirSync(dir).filter((n) => n.endsWith(".wav"))) want[n] = await sha(join(dir, n));
  rmSync(dir, { recursive: true });
  return want;
}

// rep, map; mode: "folder" (served, the origin's private file system as the picked
// folder) or "download" (from disk, no folder picker); before: files already in the
// folder; stopat: Stop is pressed at that write into the folder (the first piece of
// track 3 at rep 1; tracks 1 and 2 take two each); touchat: the archive changes on
// disk at that write, as if replaced after it was chosen; short: an archive of that many
// bytes; tracks: how many files are expected, in order; firefox: in Firefox (over
// WebDriver BiDi, its downloads set by its settings), else Chromium.
const cases = [
  { rep: 1, map: 0, mode: "folder", before: { "kivo_01.wav": "old", "mine.txt": "mine" } },
  { rep: 2, map: 1, mode: "folder" },
  { rep: 1, map: 0, mode: "folder", stopat: 5, tracks: 2 },
  { rep: 1, map: 0, mode: "folder", stopat: 5, tracks: 2, before: { "kivo_03.wav": "old" } },
  { rep: 1, map: 0, mode: "folder", short: 1000, tracks: 0 },
  { rep: 1, map: 0, mode: "folder", touchat: 5, tracks: 2 },
  { rep: 2, map: 0, mode: "download" },
  { rep: 1, map: 1, mode: "download", firefox: true },
];

const server = createServer((q, r) => createReadStream(page).pipe(r.writeHead(200, { "content-type": "text/html" })));
await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
const downloads = join(scratch, "downloads");
const browser = await puppeteer.launch({
  executablePath: chromium,
  userDataDir: join(scratch, "profile"),
  args: process.getuid() === 0 ? ["--no-sandbox"] : [],
});
const fox = !existsSync(firefox) ? (console.log(`no ${firefox}: its case is left out`), null) : await puppeteer.launch({
  browser: "firefox",
  executablePath: firefox,
  extraPrefsFirefox: { "browser.download.dir": downloads, "browser.download.folderList": 2, "browser.download.always_ask_before_handling_new_types": false },
});
try {
  for (const c of cases.filter((c) => fox || !c.firefox)) {
    const what = JSON.stringify(c);
    bad = false;
    const tab = await (c.firefox ? fox : browser).newPage();
    rmSync(downloads, { recursive: true, force: true });
    let done = 0, requests = [];
    if (!c.firefox) {
      const cdp = await tab.createCDPSession();
      await cdp.send("Browser.setDownloadBehavior", { behavior: "allow", downloadPath: downloads, eventsEnabled: true });
      cdp.on("Browser.downloadProgress", (e) => (done += e.state === "completed"));
    }
    await tab.exposeFunction("touch", () => utimesSync(archive, new Date(), new Date(Date.now() + 60000)));
    if (!c.firefox) await tab.evaluateOnNewDocument((mode, stopat, touchat) => {
      if (mode === "download") delete window.showDirectoryPicker;
      else window.showDirectoryPicker = () => navigator.storage.getDirectory();
      const write = FileSystemWritableFileStream.prototype.write;
      let writes = 0;
      FileSystemWritableFileStream.prototype.write = async function (data) {
        if (++writes === stopat) document.getElementById("stop").click();
        if (writes === touchat) await window.touch();
        return write.call(this, data);
      };
    }, c.mode, c.stopat ?? 0, c.touchat ?? 0);
    await tab.goto(c.mode === "folder" ? `http://127.0.0.1:${server.address().port}/` : `file://${page}`);
    tab.on("request", (q) => q.url().startsWith("blob:") || requests.push(q.url()));
    const opfs = (fn, arg) => tab.evaluate(fn, arg);
    if (c.mode === "folder") await opfs(async (before) => {
      const root = await navigator.storage.getDirectory();
      for await (const name of root.keys()) await root.removeEntry(name, { recursive: true });
      for (const [name, text] of Object.entries(before)) {
        const w = await (await root.getFileHandle(name, { create: true })).createWritable();
        await w.write(text), await w.close();
      }
    }, c.before ?? {});
    let input = archive;
    if (c.short) writeFileSync((input = join(scratch, "DORVU.DAT")), Buffer.alloc(c.short));
    // A control by the name a user sees: its label's, or a button's text. (Chromium's
    // accessibility queries never return a file input; Firefox's differ.)
    const named = (name) => tab.evaluateHandle((name) => [...document.querySelectorAll("label, button")]
      .map((e) => [e.textContent.trim(), e.control ?? e]).find(([text]) => text === name)[1], name);
    await (await named("Archive")).uploadFile(input);
    await (await named("Loop plays per track (rep)")).select(String(c.rep));
    if (c.map) await (await named("Second naming scheme (map 1)")).click();
    await (await named("Extract")).click();
    const ended = () => /^(Done|Stopped)/.test(document.querySelector("#status").textContent) || document.querySelector("#error").textContent;
    await tab.waitForFunction(ended, { timeout: 300000 });
    check(await (await named("Extract")).evaluate((b) => !b.disabled), `${what}: Extract stays disabled`);
    const want = await toolfiles(c.rep, c.map);
    const names = Object.keys(want).sort().slice(0, c.tracks ?? 20);
    let got = {};
    if (c.mode === "download") {
      const wavs = () => (existsSync(downloads) ? readdirSync(downloads) : []).filter((n) => n.endsWith(".wav")).length;
      while ((c.firefox ? wavs() : done) < 20) await new Promise((ok) => setTimeout(ok, 200));
      for (const n of readdirSync(downloads)) got[n] = await sha(join(downloads, n));
    } else {
      got = await opfs(async () => {
        const root = await navigator.storage.getDirectory(), hex = (b) => [...new Uint8Array(b)].map((x) => x.toString(16).padStart(2, "0")).join("");
        const out = {};
        for await (const [name, h] of root.entries()) {
          const f = await h.getFile();
          out[name] = f.size < 100 ? await f.text() : hex(await crypto.subtle.digest("SHA-256", await f.arrayBuffer()));
        }
        return out;
      });
    }
    const expect = Object.fromEntries(names.map((n) => [n, want[n]]));
    for (const [n, text] of Object.entries(c.before ?? {})) if (!(n in expect)) expect[n] = text;
    check(JSON.stringify(Object.entries(got).sort()) === JSON.stringify(Object.entries(expect).sort()), `${what}: the files differ: ${JSON.stringify(got)}`);
    const error = await tab.$eval("#error", (e) => e.textContent);
    const said = c.short ? `DORVU.DAT: too short: ${c.short} bytes, needs at least 444516656` : c.touchat ? `${basename(archive)}: cannot read: it was moved or changed since it was chosen` : "";
    check(error === said, `${what}: said ${error}`);
    check(requests.length === 0, `${what}: requests after load: ${requests}`);
    await tab.close();
    failed += bad;
  }
} finally {
  await browser.close();
  await fox?.close();
  server.close();
  rmSync(scratch, { recursive: true, force: true });
}
console.log(`${cases.filter((c) => fox || !c.firefox).length - failed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);

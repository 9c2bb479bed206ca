// The page's speed and memory in headless Chromium, writing into a folder (the origin's
// private file system, which stands in for a picked folder):
// - its write rate at rep 1, against the same browser writing the archive itself into
//   the same folder in the same 8 MiB pieces, the browser's own limit there;
// - the renderer's peak resident memory (VmHWM) over a whole run at rep 1 and at rep 10,
//   each in a fresh browser.
//   node bench/web.mjs build/web/dorvu.html ARCHIVE [ROUNDS]
import { createReadStream, readdirSync, readFileSync, mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";

const [page, archive, rounds = "3"] = process.argv.slice(2);
const root = resolve(new URL(".", import.meta.url).pathname, "..");
const puppeteer = createRequire(join(root, "build/webnode/node_modules/"))("puppeteer-core");
const server = createServer((q, r) => createReadStream(page).pipe(r.writeHead(200)));
await new Promise((ok) => server.listen(0, "127.0.0.1", ok));

// The peak resident memory of the browser's renderers, in MiB.
function renderers(browser) {
  let peak = 0;
  for (const pid of readdirSync("/proc").filter((p) => /^\d+$/.test(p))) {
    try {
      if (!readFileSync(`/proc/${pid}/cmdline`, "utf8").includes("--type=renderer")) continue;
      if (!readFileSync(`/proc/${pid}/cmdline`, "utf8").includes(browser.dir)) continue;
      const hwm = /VmHWM:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, "utf8"));
      peak = Math.max(peak, Number(hwm[1]) / 1024);
    } catch {}
  }
  return peak;
}

// One run in a fresh browser: the page at rep, or the archive copied whole ("copy").
async function run(rep) {
  const dir = mkdtempSync(join(tmpdir(), "dorvu-bench-"));
  const browser = await puppeteer.launch({
    executablePath: "/usr/lib/chromium/chromium",
    userDataDir: dir,
    args: process.getuid() === 0 ? ["--no-sandbox"] : [],
  });
  browser.dir = dir;
  try {
    const tab = await browser.newPage();
    await tab.evaluateOnNewDocument(() => (window.showDirectoryPicker = () => navigator.storage.getDirectory()));
    await tab.goto(`http://127.0.0.1:${server.address().port}/`);
    const chooser = await tab.evaluateHandle(() => document.getElementById("archive"));
    await chooser.uploadFile(archive);
    // Timed inside the page, from the click to the last file's close.
    let bytes, secs;
    if (rep === "copy") {
      [bytes, secs] = await tab.evaluate(async () => {
        const began = performance.now();
        const file = document.getElementById("archive").files[0];
        const dir = await navigator.storage.getDirectory();
        const out = await (await dir.getFileHandle("copy", { create: true })).createWritable();
        for (let pos = 0; pos < file.size; pos += 8 << 20) await out.write(file.slice(pos, pos + (8 << 20)));
        await out.close();
        return [file.size, (performance.now() - began) / 1000];
      });
    } else {
      await tab.select("#rep", String(rep));
      [bytes, secs] = await tab.evaluate(
        () =>
          new Promise((done) => {
            const status = document.getElementById("status"), began = performance.now();
            new MutationObserver(() => {
              if (/^Done/.test(status.textContent))
                done([Number(document.getElementById("bar").max), (performance.now() - began) / 1000]);
            }).observe(status, { childList: true, characterData: true, subtree: true });
            document.getElementById("extract").click();
          })
      );
    }
    return { rate: bytes / secs / 1e6, memory: renderers(browser) };
  } finally {
    await browser.close();
    rmSync(dir, { recursive: true, force: true });
  }
}

const median = (xs) => xs.sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const page1 = [], copy = [], ratio = [];
for (let i = 0; i < Number(rounds); i++) {
  const [a, b] = i % 2 ? [await run("copy"), await run(1)] : [await run(1), await run("copy")];
  const [p, c] = i % 2 ? [b, a] : [a, b];
  page1.push(p.rate), copy.push(c.rate), ratio.push(p.rate / c.rate);
}
const m1 = await run(1), m10 = await run(10);
console.log(`page at rep 1: ${median(page1).toFixed(0)} MB/s; the browser copying the archive: ${median(copy).toFixed(0)} MB/s; ratio ${median(ratio).toFixed(2)} (median of ${rounds} pairs)`);
console.log(`renderer peak memory: rep 1 ${m1.memory.toFixed(0)} MiB, rep 10 ${m10.memory.toFixed(0)} MiB, difference ${(m10.memory - m1.memory).toFixed(0)} MiB`);
server.close();

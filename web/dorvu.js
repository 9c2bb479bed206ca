// dorvu in the browser: the twenty tracks of the archive the user picks, as WAV files.
// The table, the names, the sizes and each file's header come from the tool's own C++
// (src/page.cpp), compiled to WebAssembly and embedded in this page. The audio never
// passes through JavaScript or WebAssembly memory: each file is the header followed by
// slices of the archive, which the browser copies from disk to disk itself.

const $ = (id) => document.getElementById(id);
const piece = 8 << 20; // a write into a folder: 8 MiB, twice the rate of a piped stream

const hex = $("wasm").textContent.trim();
const bytes = new Uint8Array(hex.length / 2);
for (let i = 0; i < bytes.length; i++) bytes[i] = parseInt(hex.substr(2 * i, 2), 16);
const tool = (await WebAssembly.instantiate(bytes, {})).instance.exports;

let archive = null; // the File the user picked
let stopped = false; // the user pressed Stop
let running = false;

function cstring(p) {
  const mem = new Uint8Array(tool.memory.buffer);
  let s = "";
  while (mem[p] !== 0) s += String.fromCharCode(mem[p++]);
  return s;
}

// Each file of the run: its name, its length, and its parts in order: the header, the
// whole track once, then the loop section rep - 1 more times, as [from, to) spans.
function plan(rep, map) {
  if (!tool.setup(rep, map)) throw new Error("REP must be 1-10");
  const files = [];
  for (let i = 0; i < tool.tracks(); i++) {
    const p = tool.header(i);
    const header = new Uint8Array(tool.memory.buffer).slice(p, p + 44);
    const spans = [[tool.start(i), tool.end(i)]];
    for (let k = 1; k < rep; k++) spans.push([tool.loop(i), tool.end(i)]);
    files.push({ name: cstring(tool.name(i)), size: tool.filesize(i), header, spans });
  }
  return files;
}

class Stop extends Error {}

function say(text) {
  $("status").textContent = text;
}

function fail(text) {
  $("error").textContent = text;
}

// Bytes done, rate and time left, redrawn as the run goes, ten times a second at most.
function meter(total) {
  const began = performance.now();
  let done = 0, drawn = 0;
  const mb = (n) => (n / 1e6).toFixed(0) + " MB";
  $("bar").max = total;
  return (n) => {
    done += n;
    const now = performance.now();
    if (now - drawn < 100 && done < total) return;
    drawn = now;
    $("bar").value = done;
    const secs = (now - began) / 1000;
    const rate = secs > 0 ? done / secs : 0;
    const left = rate > 0 ? Math.ceil((total - done) / rate) : 0;
    $("figures").textContent =
      `${mb(done)} of ${mb(total)}` + (rate > 0 ? `, ${mb(rate)}/s, ${left} s left` : "");
  };
}

// A file as a Blob of its header and slices of the archive, which only points at the
// archive on disk: nothing is read until the browser writes it out.
function compose(f) {
  const parts = [f.header];
  for (const [from, to] of f.spans) parts.push(archive.slice(from, to));
  return new Blob(parts, { type: "audio/wav" });
}

// One file into the folder, in whole pieces. It is written into the browser's swap file
// and takes its name, replacing an older file, only at close(); a stop or a failure
// drops it with abort(), and removes the empty entry the handle made if no file had
// the name.
async function writeinto(dir, f, progress) {
  let existed = true;
  await dir.getFileHandle(f.name).catch((e) => {
    if (e.name !== "NotFoundError") throw e;
    existed = false;
  });
  const handle = await dir.getFileHandle(f.name, { create: true });
  const out = await handle.createWritable();
  try {
    const blob = compose(f);
    for (let pos = 0; pos < blob.size; pos += piece) {
      if (stopped) throw new Stop();
      const n = Math.min(piece, blob.size - pos);
      await out.write(blob.slice(pos, pos + n));
      progress(n);
    }
    await out.close();
  } catch (e) {
    await out.abort().catch(() => {});
    if (!existed) await dir.removeEntry(f.name).catch(() => {});
    throw e;
  }
}

// One file as a download. Its address is revoked only long after the download began,
// as Safari cancels one whose address goes at once.
function download(f) {
  const url = URL.createObjectURL(compose(f));
  const a = document.createElement("a");
  a.href = url;
  a.download = f.name;
  a.click();
  setTimeout(() => URL.revokeObjectURL(url), 300000);
}

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// Why a write failed, in a line that names the file: the archive, if it can no longer
// be read (moved or changed since it was chosen), else the track being written.
async function reason(e, f) {
  const readable = await archive.slice(0, 1).arrayBuffer().then(
    () => true,
    () => false
  );
  if (!readable) return `${archive.name}: cannot read: it was moved or changed since it was chosen`;
  const why = {
    QuotaExceededError: "the disk is full",
    NotAllowedError: "the browser may not write to that folder",
  }[e.name];
  return `${f.name}: cannot write: ${why ?? e.message}`;
}

async function extract() {
  fail("");
  if (archive === null) return fail("Choose the archive first.");
  if (archive.size < tool.archivelength())
    return fail(
      `${archive.name}: too short: ${archive.size} bytes, needs at least ${tool.archivelength()}`
    );
  const files = plan(Number($("rep").value), $("map").checked ? 1 : 0);
  const intofolder = "showDirectoryPicker" in window;
  running = true; // from the picker on: one run at a time
  stopped = false;
  $("extract").disabled = true;
  $("stop").disabled = false;
  let f = null;
  try {
    let dir = null;
    if (intofolder) {
      try {
        dir = await window.showDirectoryPicker({ id: "dorvu", mode: "readwrite" });
      } catch (e) {
        if (e.name !== "AbortError") fail(`cannot open that folder: ${e.message}`);
        return; // AbortError: the user closed the picker
      }
    }
    const progress = meter(files.reduce((n, f) => n + f.size, 0));
    for (const [i, file] of files.entries()) {
      f = file;
      if (stopped) throw new Stop();
      say(`Writing ${f.name} (${i + 1} of ${files.length})`);
      if (intofolder) {
        await writeinto(dir, f, progress);
      } else {
        download(f);
        progress(f.size);
        await pause(250); // a browser starts at most a few downloads a second
      }
    }
    say(`Done: ${files.length} files ${intofolder ? "written" : "downloaded"}.`);
  } catch (e) {
    if (e instanceof Stop) say(`Stopped at ${f.name}: nothing of it is kept; the files before it are complete.`);
    else fail(await reason(e, f));
  } finally {
    running = false;
    $("extract").disabled = false;
    $("stop").disabled = true;
  }
}

// A new archive starts afresh: the last run's bar and figures are not its.
function choose(file) {
  archive = file ?? null;
  fail("");
  $("bar").value = 0;
  $("figures").textContent = "";
  say(archive ? `Archive: ${archive.name}, ${archive.size} bytes` : "");
}

$("mode").textContent =
  "showDirectoryPicker" in window
    ? "Extract asks for a folder, then writes the twenty files into it."
    : "Extract downloads the twenty files; allow the page to download several files if asked.";
$("archive").addEventListener("change", (e) => choose(e.target.files[0]));
$("extract").addEventListener("click", extract);
$("stop").addEventListener("click", () => {
  stopped = true;
});
addEventListener("dragover", (e) => {
  e.preventDefault();
  $("drop").classList.add("over");
});
addEventListener("dragleave", () => $("drop").classList.remove("over"));
addEventListener("drop", (e) => {
  e.preventDefault();
  $("drop").classList.remove("over");
  if (e.dataTransfer.files.length > 0) choose(e.dataTransfer.files[0]);
});
addEventListener("beforeunload", (e) => {
  if (!running) return;
  e.preventDefault();
  e.returnValue = ""; // what older browsers ask for
});

// The page's import graph against the README's Layout section: every module of frontend/src lies
// in one of the rooms the `frontend` entry lists from the ground up, imports only modules of its
// own room or of rooms below it, and no module, nor folder as it lies on disk (a file straight in
// frontend/src counts as a folder of its own), reaches itself again through its imports, as the
// core's folders may not (include_graph.py beside this file). A folder whose entry lists rooms of
// its own (the automation's units and their composition) keeps the same rule among its files,
// except that the files it leaves unnamed may import one another.
//
//   node page_imports.mjs <repository>              checks the page as it is
//   node page_imports.mjs <repository> --self-test  plants an arrow up, a circle of modules, one of
//                                                   folders, a unit that imports its sibling and a
//                                                   module the README does not place, and shows
//                                                   each one is found
//
// Type-only imports count: a circle of types is still a circle for the reader. Imports of styles
// and images count as well; bare package names are outside the page.
import fs from "node:fs";
import path from "node:path";
import { createRequire } from "node:module";

const [given, mode] = process.argv.slice(2);
if (!given) {
  console.error("usage: page_imports.mjs <repository> [--self-test]");
  process.exit(2);
}
const repository = path.resolve(given);
const ts = createRequire(path.join(repository, "frontend", "package.json"))("typescript");

// ---- the layout as the README writes it ----------------------------------------------------------

// The bullets of the README's `frontend` entry: [{ names, rooms }] from the ground up, where rooms
// are the folder's own rooms ([{ names }], the unnamed one holding every file not named).
export function readLayout(readme) {
  const lines = readme.split("\n");
  const start = lines.findIndex((line) => line === "## Layout");
  if (start < 0) throw new Error("the README has no Layout section");
  const section = [];
  for (const line of lines.slice(start + 1)) {
    if (line.startsWith("## ")) break;
    section.push(line);
  }
  const first = section.findIndex((line) => line.startsWith("- `frontend`"));
  if (first < 0) throw new Error("the README's Layout section has no `frontend` entry");
  // Items by bullet depth (0, 1, 2), continuation lines joined to the item above them.
  const items = [];
  for (const line of section.slice(first + 1)) {
    if (/^\S/.test(line)) break;
    const bullet = /^( +)- (.*)$/.exec(line);
    if (bullet && bullet[1].length % 2 === 0) items.push({ depth: bullet[1].length / 2, text: bullet[2] });
    else if (items.length > 0 && line.trim() !== "") items.at(-1).text += " " + line.trim();
  }
  // The names an item places are those written before its first colon.
  const names = (text) => [...text.split(/:(\s|$)/)[0].matchAll(/`([^`]+)`/g)].map((m) => m[1]);
  const layers = [];
  for (const item of items) {
    if (item.depth === 1) layers.push({ names: names(item.text), rooms: null });
    else if (item.depth === 2 && layers.length > 0) (layers.at(-1).rooms ??= []).push({ names: names(item.text) });
  }
  if (layers.length === 0) throw new Error("the README's `frontend` entry lists no rooms of the page");
  return layers;
}

// ---- the page's modules and their imports ----------------------------------------------------------

function readPage(source) {
  const files = new Map();
  (function walk(folder) {
    for (const entry of fs.readdirSync(folder, { withFileTypes: true })) {
      const full = path.join(folder, entry.name);
      if (entry.isDirectory()) walk(full);
      else files.set(path.relative(source, full).split(path.sep).join("/"), /\.(ts|tsx)$/.test(entry.name) ? fs.readFileSync(full, "utf8") : null);
    }
  })(source);
  return files;
}

const MODULE_ENDINGS = ["", ".ts", ".tsx", "/index.ts", "/index.tsx"];

// Each module's imports inside the page, as page paths; an import that resolves to nothing or
// out of the page is a finding of its own.
function importGraph(files, findings) {
  const graph = new Map();
  for (const [file, text] of files) {
    const targets = [];
    graph.set(file, targets);
    if (text === null) continue;
    for (const { fileName } of ts.preProcessFile(text, true, true).importedFiles) {
      if (!fileName.startsWith(".")) continue;
      const spec = fileName.replace(/[?#].*$/, "");
      const joined = path.posix.normalize(path.posix.join(path.posix.dirname(file), spec));
      if (joined.startsWith("../")) {
        findings.push(`${file} imports ${fileName}, outside the page`);
        continue;
      }
      const target = MODULE_ENDINGS.map((ending) => joined + ending).find((candidate) => files.has(candidate));
      if (target === undefined) findings.push(`${file} imports ${fileName}, which is no file of the page`);
      else if (target !== file) targets.push(target);
    }
  }
  return graph;
}

const stem = (name) => name.replace(/\.[^.]+$/, "");

// ---- the check ---------------------------------------------------------------------------------------

export function checkPage(layers, files) {
  const findings = [];
  const layerOf = new Map();
  const named = new Set();
  layers.forEach((layer, index) => layer.names.forEach((name) => layerOf.set(name, index)));
  const placeOf = (file) => {
    const top = file.split("/")[0];
    const index = layerOf.get(top) ?? layerOf.get(stem(top));
    if (index === undefined) return null;
    named.add(layerOf.has(top) ? top : stem(top));
    const layer = layers[index];
    const parts = file.split("/");
    if (!layer.rooms || parts.length < 2) return { index, folder: null, room: 0 };
    const own = stem(parts[1]);
    const room = layer.rooms.findIndex((room) => room.names.includes(own) || room.names.includes(parts[1]));
    const rest = layer.rooms.findIndex((room) => room.names.length === 0);
    return { index, folder: top, room: room >= 0 ? room : rest, rest };
  };
  const places = new Map();
  for (const file of files.keys()) {
    const place = placeOf(file);
    if (place === null) findings.push(`${file} lies in no room of the README's layout of the page`);
    places.set(file, place);
  }
  for (const layer of layers) {
    for (const name of layer.names) if (!named.has(name) && !files.has(name)) findings.push(`the README's layout of the page names \`${name}\`, which frontend/src does not hold`);
    for (const room of layer.rooms ?? [])
      for (const name of room.names)
        if (![...files.keys()].some((file) => file.startsWith(`${layer.names[0]}/`) && [name, stem(name)].includes(stem(file.split("/")[1]))))
          findings.push(`the README's rooms of \`${layer.names[0]}\` name \`${name}\`, which it does not hold`);
    if (layer.rooms?.some((room) => room.names.length === 0) === false) findings.push(`the rooms of \`${layer.names[0]}\` in the README leave no room for the files they do not name`);
  }
  const layerName = (index) => layers[index].names.map((name) => `\`${name}\``).join(", ");
  const graph = importGraph(files, findings);
  for (const [file, targets] of graph) {
    const from = places.get(file);
    if (!from) continue;
    for (const target of targets) {
      const to = places.get(target);
      if (!to) continue;
      if (to.index > from.index) {
        findings.push(`an arrow up: ${file} imports ${target} (the room ${layerName(to.index)} is above the room ${layerName(from.index)})`);
      } else if (from.folder !== null && from.folder === to.folder && !(to.room < from.room || (to.room === from.room && from.room === from.rest))) {
        const rooms = layers[from.index].rooms;
        const roomName = (room) => (rooms[room].names.length === 0 ? "the files it does not name" : rooms[room].names.map((name) => `\`${name}\``).join(", "));
        findings.push(`${file} imports ${target}, which is not below it in the rooms of \`${from.folder}\` (${roomName(to.room)} beside or above ${roomName(from.room)})`);
      }
    }
  }
  for (const { path: round, group } of circles(graph)) {
    const others = [...group].filter((file) => !round.includes(file)).sort();
    findings.push(`a circle: ${[...round, round[0]].join(" → ")}${others.length > 0 ? ` (in one tangle with ${others.join(", ")})` : ""}`);
  }
  // The same of the folders: a folder and its subfolder that import each other are one room.
  const folders = folderGraph(graph);
  for (const { path: round } of circles(folders)) {
    const witness = (from, to) => [...graph].flatMap(([file, targets]) => (folderOf(file) === from ? targets.filter((t) => folderOf(t) === to).map((t) => `${file} → ${t}`) : []))[0];
    const steps = round.map((folder, i) => witness(folder, round[(i + 1) % round.length]));
    findings.push(`a circle of folders: ${[...round, round[0]].join(" → ")} (${steps.join("; ")})`);
  }
  return findings;
}

// The folder that holds a module; a file straight in frontend/src is a folder of its own.
const folderOf = (file) => (file.includes("/") ? path.posix.dirname(file) : file);

function folderGraph(graph) {
  const folders = new Map();
  for (const [file, targets] of graph) {
    const from = folderOf(file);
    if (!folders.has(from)) folders.set(from, []);
    for (const target of targets) {
      const to = folderOf(target);
      if (to !== from && !folders.get(from).includes(to)) folders.get(from).push(to);
    }
  }
  return folders;
}

// Every strongly connected group of more than one module (or folder), with one path round it.
function circles(graph) {
  let counter = 0;
  const index = new Map();
  const low = new Map();
  const stack = [];
  const onStack = new Set();
  const groups = [];
  const visit = (file) => {
    index.set(file, counter);
    low.set(file, counter);
    counter += 1;
    stack.push(file);
    onStack.add(file);
    for (const target of graph.get(file) ?? []) {
      if (!index.has(target)) {
        visit(target);
        low.set(file, Math.min(low.get(file), low.get(target)));
      } else if (onStack.has(target)) {
        low.set(file, Math.min(low.get(file), index.get(target)));
      }
    }
    if (low.get(file) !== index.get(file)) return;
    const group = [];
    let member;
    do {
      member = stack.pop();
      onStack.delete(member);
      group.push(member);
    } while (member !== file);
    if (group.length > 1) groups.push(new Set(group));
  };
  for (const file of [...graph.keys()].sort()) if (!index.has(file)) visit(file);
  // One path round each group: from its first module, breadth first back to it.
  return groups.map((group) => {
    const startAt = [...group].sort()[0];
    const before = new Map([[startAt, null]]);
    const queue = [startAt];
    while (queue.length > 0) {
      const file = queue.shift();
      for (const target of graph.get(file) ?? []) {
        if (!group.has(target)) continue;
        if (target === startAt) {
          const path = [];
          for (let at = file; at !== null; at = before.get(at)) path.unshift(at);
          return { path, group };
        }
        if (!before.has(target)) {
          before.set(target, file);
          queue.push(target);
        }
      }
    }
    return { path: [...group], group };
  });
}

// ---- the planted faults -----------------------------------------------------------------------------

function relativeImport(from, to) {
  let spec = path.posix.relative(path.posix.dirname(from), to).replace(/\.(ts|tsx)$/, "");
  if (!spec.startsWith(".")) spec = "./" + spec;
  return spec;
}

function planted(files, file, target) {
  const copy = new Map(files);
  copy.set(file, `${files.get(file)}\nimport "${relativeImport(file, target)}";\n`);
  return copy;
}

function selfTest(layers, files) {
  const failures = [];
  const baseline = checkPage(layers, files);
  if (baseline.length > 0) failures.push(`the page as it is already has findings:\n  ${baseline.join("\n  ")}`);
  const modules = [...files.keys()].filter((file) => files.get(file) !== null).sort();
  const inLayer = (index) => modules.filter((file) => layers[index].names.some((name) => file === name || stem(file) === name || file.startsWith(name + "/")));
  const layered = layers.map((_, index) => index).filter((index) => inLayer(index).length > 0);
  const cases = [];
  // The lowest room's first module importing the highest room's.
  const low = inLayer(layered[0])[0];
  const high = inLayer(layered.at(-1))[0];
  cases.push({ name: "an arrow up", files: planted(files, low, high), expect: `an arrow up: ${low} imports ${high} ` });
  // An import inside one folder turned round.
  const graph = importGraph(files, []);
  const edge = modules.flatMap((file) => graph.get(file).map((target) => [file, target])).find(([file, target]) => path.posix.dirname(file) === path.posix.dirname(target));
  if (edge) cases.push({ name: "a circle", files: planted(files, edge[1], edge[0]), expect: "a circle: " });
  else failures.push("no folder of the page has an import inside it to turn round");
  // An import from a subfolder to its folder turned round, from another file of the folder.
  const down = modules.flatMap((file) => graph.get(file).map((target) => [file, target])).find(([file, target]) => path.posix.dirname(file).startsWith(path.posix.dirname(target) + "/"));
  if (down) {
    // From another file of the folder, so that no circle of modules closes with it.
    const [sub, target] = down;
    const from = modules.find((file) => path.posix.dirname(file) === path.posix.dirname(target) && file !== target) ?? target;
    cases.push({ name: "a circle of folders", files: planted(files, from, sub), expect: "a circle of folders: " });
  } else {
    failures.push("no subfolder of the page imports its folder, to turn round");
  }
  // A unit importing its sibling.
  const roomed = layers.find((layer) => layer.rooms?.some((room) => room.names.length >= 2));
  if (roomed) {
    const folder = roomed.names[0];
    const room = roomed.rooms.find((r) => r.names.length >= 2);
    const [unit, sibling] = room.names.map((name) => modules.find((file) => file.startsWith(`${folder}/`) && stem(file.slice(folder.length + 1)) === name));
    cases.push({ name: "a unit importing its sibling", files: planted(files, unit, sibling), expect: `${unit} imports ${sibling}, which is not below it` });
  } else {
    failures.push("the README names no folder with rooms of its own");
  }
  // A module of a folder the README does not place.
  const stray = new Map(files);
  stray.set("planted/module.ts", `import "${relativeImport("planted/module.ts", low)}";\n`);
  cases.push({ name: "a module in no room", files: stray, expect: "planted/module.ts lies in no room" });
  for (const { name, files: changed, expect } of cases) {
    const found = checkPage(layers, changed).filter((finding) => !baseline.includes(finding));
    // A planted arrow may close a circle as well; the finding asked for must be among them.
    const asked = found.find((finding) => finding.startsWith(expect));
    if (asked === undefined) failures.push(`${name}: expected a finding starting "${expect}", found:\n  ${found.join("\n  ") || "(nothing)"}`);
    else console.log(`planted ${name}, found ${asked}`);
  }
  return failures;
}

const layers = readLayout(fs.readFileSync(path.join(repository, "README.md"), "utf8"));
const files = readPage(path.join(repository, "frontend", "src"));
const findings = mode === "--self-test" ? selfTest(layers, files) : checkPage(layers, files);
if (findings.length > 0) {
  console.error(findings.join("\n"));
  process.exit(1);
}
if (mode !== "--self-test") console.log(`${files.size} files of the page in ${layers.length} rooms: no arrow up and no circle`);

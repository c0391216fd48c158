// Reads one JSON case per line ([input, base or null, new pathname or null]) and writes one
// JSON line per case: null when the URL constructor throws, else the URL's components.
'use strict';
const fs = require('fs');
const [, , inPath, outPath] = process.argv;
const out = [];
for (const line of fs.readFileSync(inPath, 'utf8').split('\n')) {
  if (line === '') continue;
  const [input, base, pathname] = JSON.parse(line);
  let u;
  try {
    u = base === null ? new URL(input) : new URL(input, base);
  } catch (e) {
    out.push('null');
    continue;
  }
  if (pathname !== null) u.pathname = pathname;
  out.push(JSON.stringify([u.href, u.origin, u.protocol, u.username, u.password, u.host,
                           u.hostname, u.port, u.pathname, u.search, u.hash]));
}
fs.writeFileSync(outPath, out.join('\n') + '\n');

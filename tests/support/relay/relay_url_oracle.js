// Relay addresses as WebSocket URLs by Node's own URL parser: one JSON string per input line,
// one JSON answer per output line ([href] or [null] when the address is refused).
'use strict';
const fs = require('fs');

const rewrites = [['rels://', 'wss://'], ['rel://', 'ws://'], ['ws://', 'ws://'], ['wss://', 'wss://']];

function convert(address) {
  const rule = rewrites.find(([from]) => address.startsWith(from));
  if (!rule) return null;
  let url;
  try {
    url = new URL(rule[1] + address.slice(rule[0].length));
  } catch (e) {
    return null;
  }
  url.pathname = '/relay';
  return url.href;
}

const [input, output] = process.argv.slice(2);
const lines = fs.readFileSync(input, 'utf8').split('\n').filter((l) => l.length > 0);
const answers = lines.map((l) => JSON.stringify([convert(JSON.parse(l))]));
fs.writeFileSync(output, answers.join('\n') + '\n');

// A scripted HTTPS peer for the identity-provider client tests, on Node's https.
//   node scripted_https.js CERT KEY [HOST]   (HOST 127.0.0.1 by default, or ::1)
// Prints "LISTENING <port>". Fixed paths:
//   /echo            200, the request as received (request line, headers in order, body)
//   /chunked/N       200, N bytes in chunked coding
//   /length/N        content-length N and N bytes; /declare/N the header alone, then silence
//   /continue        100 Continue, then 200 "{}"
//   /silent          never answers
//   /status/N        status N with a JSON error body
// Scripted paths: POST /control/script {"path", "replies": [{"status", "body"}]} queues replies;
// each request to that path takes the next one (the last repeats) and is recorded;
// GET /control/requests?path=P gives the recorded requests (as /echo shows them) as a JSON list.
'use strict';
const fs = require('fs');
const https = require('https');

const [certFile, keyFile, host = '127.0.0.1'] = process.argv.slice(2);
const scripts = new Map();
const recorded = new Map();

function raw(req, body) {
  let text = `${req.method} ${req.url} HTTP/${req.httpVersion}\r\n`;
  for (let i = 0; i < req.rawHeaders.length; i += 2) {
    text += `${req.rawHeaders[i]}: ${req.rawHeaders[i + 1]}\r\n`;
  }
  return text + '\r\n' + body;
}

function handle(req, res, body) {
  const url = new URL(req.url, 'https://peer.invalid');
  const p = url.pathname;
  let m;
  if (p === '/control/script') {
    const { path, replies } = JSON.parse(body);
    scripts.set(path, replies);
    recorded.set(path, []);
    res.end('{}');
  } else if (p === '/control/requests') {
    res.setHeader('content-type', 'application/json');
    res.end(JSON.stringify(recorded.get(url.searchParams.get('path')) || []));
  } else if (scripts.has(p)) {
    recorded.get(p).push(raw(req, body));
    const replies = scripts.get(p);
    const reply = replies.length > 1 ? replies.shift() : replies[0];
    if (reply.silent) return;
    res.writeHead(reply.status, { 'content-type': 'application/json' });
    res.end(reply.body);
  } else if (p === '/echo') {
    res.end(raw(req, body));
  } else if ((m = p.match(/^\/chunked\/(\d+)$/))) {
    let left = Number(m[1]);
    res.writeHead(200, { 'content-type': 'application/octet-stream' });
    const piece = Buffer.alloc(65536, 0x61);
    while (left > 0) {
      const n = Math.min(left, piece.length);
      res.write(piece.subarray(0, n));
      left -= n;
    }
    res.end();
  } else if ((m = p.match(/^\/length\/(\d+)$/))) {
    res.writeHead(200, { 'content-length': m[1] });
    res.end(Buffer.alloc(Number(m[1]), 0x62));
  } else if ((m = p.match(/^\/declare\/(\d+)$/))) {
    res.writeHead(200, { 'content-length': m[1] });
    res.flushHeaders();
  } else if (p === '/continue') {
    res.writeContinue();
    setTimeout(() => res.end('{}'), 20);
  } else if (p === '/silent') {
    // never answers
  } else if ((m = p.match(/^\/status\/(\d+)$/))) {
    res.writeHead(Number(m[1]), { 'content-type': 'application/json' });
    res.end('{"error":"invalid_request"}');
  } else {
    res.writeHead(404);
    res.end();
  }
}

const server = https.createServer({
  cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile),
}, (req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => handle(req, res, Buffer.concat(chunks).toString('latin1')));
});
server.keepAliveTimeout = 0;
server.listen(0, host, () => console.log(`LISTENING ${server.address().port}`));

// An independent WebSocket peer for the relay interop tests, on the npm package "ws".
//   node ws_peer.js MODULES server [CERT KEY]  a relay server: answers Auth, then acts on the
//                                              payload of each Transport frame (below); prints
//                                              "LISTENING <port>".
//   node ws_peer.js MODULES client URL relay|echo [CA]
//                                              a client that exercises a server of ours and
//                                              prints one "RESULT ..." line per check.
'use strict';
const path = require('path');
const fs = require('fs');
const [modules, mode, ...rest] = process.argv.slice(2);
const WebSocket = require(path.join(modules, 'ws'));

const AUTH = 6, AUTH_RESPONSE = 7, TRANSPORT = 3;

function transport(id, payload) {
  return Buffer.concat([Buffer.from([1, TRANSPORT]), id, payload]);
}

function runServer(cert, key) {
  let server;
  if (cert) {
    const https = require('https');
    const tls = https.createServer({cert: fs.readFileSync(cert), key: fs.readFileSync(key)});
    server = new WebSocket.WebSocketServer({server: tls});
    tls.listen(0, '127.0.0.1', () => console.log(`LISTENING ${tls.address().port}`));
  } else {
    server = new WebSocket.WebSocketServer({host: '127.0.0.1', port: 0}, () =>
      console.log(`LISTENING ${server.address().port}`));
  }
  server.on('connection', (ws) => {
    let authed = false;
    ws.on('pong', (data) => ws.send(transport(Buffer.alloc(36, 7), Buffer.concat([Buffer.from('pong:'), data]))));
    ws.on('close', (code) => console.log(`CLOSED ${code}`));
    ws.on('message', (data, isBinary) => {
      if (!isBinary || data.length < 2) return;
      if (!authed) {
        if (data[1] !== AUTH || data.length < 42) return ws.terminate();
        authed = true;
        return ws.send(Buffer.concat([Buffer.from([1, AUTH_RESPONSE]), Buffer.from('rel://node-relay')]));
      }
      if (data[1] !== TRANSPORT || data.length < 38) return;
      const id = data.subarray(2, 38);
      const payload = data.subarray(38);
      const text = payload.toString();
      if (text === 'fragments') {
        const whole = transport(id, Buffer.from('fragmented-reply'));
        ws.send(whole.subarray(0, 10), {fin: false});
        ws.send(whole.subarray(10, 25), {fin: false});
        ws.send(whole.subarray(25), {fin: true});
      } else if (text === 'ping') {
        ws.ping(Buffer.from('p1'));
      } else if (text === 'close') {
        ws.close(1000);
      } else if (text.startsWith('big:')) {
        const size = Number(text.slice(4));
        ws.send(transport(id, Buffer.alloc(size - 38, 0x5a)));
      } else {
        ws.send(transport(id, payload));
      }
    });
  });
}

function runClient(url, kind, ca) {
  const options = ca ? {ca: fs.readFileSync(ca)} : {};
  const self = Buffer.alloc(36, 0);
  const results = [];
  const report = (line) => console.log(`RESULT ${line}`);

  // One connection; `steps` get each binary message after authentication.
  function open() {
    return new Promise((resolve, reject) => {
      const ws = new WebSocket(url, options);
      ws.on('error', reject);
      ws.on('open', () => {
        if (kind === 'echo') return resolve(ws);
        const auth = Buffer.concat([Buffer.from([1, AUTH, 0x21, 0x12, 0xa4, 0x42]), Buffer.from('sha-'),
                                    require('crypto').createHash('sha256').update('node-client').digest()]);
        self.set(auth.subarray(6, 42));
        ws.once('message', (data) => (data[1] === AUTH_RESPONSE ? resolve(ws) : reject(new Error('no auth response'))));
        ws.send(auth);
      });
    });
  }
  function frame(payload) {
    return kind === 'echo' ? payload : transport(self, payload);
  }
  function nextMessage(ws) {
    return new Promise((resolve) => ws.once('message', (data) => resolve(data)));
  }
  function closed(ws) {
    return new Promise((resolve) => ws.once('close', (code) => resolve(code)));
  }

  (async () => {
    const ws = await open();
    const whole = frame(Buffer.from('fragmented'));
    ws.send(whole.subarray(0, 7), {fin: false});
    ws.send(whole.subarray(7), {fin: true});
    const echoed = await nextMessage(ws);
    report(`fragments ${Buffer.compare(echoed, whole) === 0 ? 'ok' : 'bad'}`);

    const pong = new Promise((resolve) => ws.once('pong', (data) => resolve(data.toString())));
    ws.ping(Buffer.from('x1'));
    report(`pong ${await pong}`);

    const max = frame(Buffer.alloc(kind === 'echo' ? 8820 : 8782, 1));
    ws.send(max);
    const back = await nextMessage(ws);
    report(`size ${back.length}`);

    const over = frame(Buffer.alloc(kind === 'echo' ? 8821 : 8783, 1));
    const overClosed = closed(ws);
    ws.send(over);
    report(`oversized closed ${await overClosed}`);

    const second = await open();
    const code = closed(second);
    if (kind === 'echo') second.close(1000);
    else second.send(Buffer.from([1, 4]));
    report(`handshake closed ${await code}`);
    process.exit(0);
  })().catch((e) => {
    report(`error ${e.message}`);
    process.exit(1);
  });
}

if (mode === 'server') runServer(rest[0], rest[1]);
else runClient(rest[0], rest[1], rest[2]);

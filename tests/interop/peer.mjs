// A VEKO peer written from the wire description alone, on @noble/post-quantum (ML-KEM-1024, ML-DSA-87)
// and @noble/hashes (BLAKE3), to check that the node speaks the protocol and not just to itself.
//
//   node peer.mjs initiator PORT     dial 127.0.0.1:PORT
//   node peer.mjs responder          listen on 127.0.0.1, print "PORT n", take one connection
//
// After the handshake it sends Ping{7} (wants Pong{7}), GetPeers (wants a PeersList holding
// WANT_ENDPOINT when that variable is set) and a HandshakeChallenge bound to the connection (wants a
// response whose signature verifies over hash512("veko_peer_auth:" || nonce || validator_id)); the
// nonce is tagged("VEKO-P2P-CHALLENGE-V1", binding || role) followed by 32 random bytes, where the
// binding is tagged("VEKO-P2P-SESSION-BINDING-V1", ML-KEM shared secret) and the role 0 for the side
// that dialled, 1 for the side that accepted. Exit 0 when all held.

import net from 'node:net';
import { randomBytes } from 'node:crypto';
import { ml_kem1024 } from '@noble/post-quantum/ml-kem.js';
import { ml_dsa87 } from '@noble/post-quantum/ml-dsa.js';
import { blake3 } from '@noble/hashes/blake3.js';

const enc = new TextEncoder();
const MAGIC = enc.encode('VEKO');
const GENESIS = process.env.GENESIS_HEX ? Buffer.from(process.env.GENESIS_HEX, 'hex') : null;

const T = { Handshake: 0x01, Ack: 0x02, Ping: 0x03, Pong: 0x04, Challenge: 0x05, ChallengeResponse: 0x06,
            KemInit: 0x07, KemReply: 0x08, GetPeers: 0x22, PeersList: 0x23 };

function fail(text) {
  console.error(`FAIL ${text}`);
  process.exit(1);
}
function check(cond, text) {
  if (!cond) fail(text);
  console.log(`ok ${text}`);
}

const concat = (...parts) => Buffer.concat(parts.map((p) => Buffer.from(p)));
const u32 = (n) => { const b = Buffer.alloc(4); b.writeUInt32LE(n); return b; };
const u64 = (n) => { const b = Buffer.alloc(8); b.writeBigUInt64LE(BigInt(n)); return b; };
const hash512 = (data) => blake3(data, { dkLen: 64 });
const tagged = (tag, data) => hash512(concat(u64(tag.length), enc.encode(tag), data));
const varField = (bytes) => concat(u32(bytes.length), bytes);

// ---- frames --------------------------------------------------------------------------------------

function frame(type, payload) {
  const checksum = tagged('VEKO-NET-FRAME-V1', concat(MAGIC, [type], payload));
  return concat(MAGIC, [type], u32(payload.length), checksum, payload);
}

class Reader {
  constructor(socket) {
    this.buf = Buffer.alloc(0);
    this.waiter = null;
    this.ended = false;
    socket.on('data', (d) => { this.buf = Buffer.concat([this.buf, d]); this.wake(); });
    socket.on('end', () => { this.ended = true; this.wake(); });
    socket.on('error', () => { this.ended = true; this.wake(); });
  }
  wake() { if (this.waiter) { const w = this.waiter; this.waiter = null; w(); } }
  async take(n) {
    while (this.buf.length < n) {
      if (this.ended) fail(`stream ended while waiting for ${n} bytes`);
      await new Promise((r) => { this.waiter = r; });
    }
    const out = this.buf.subarray(0, n);
    this.buf = this.buf.subarray(n);
    return out;
  }
  async frame() {
    const head = await this.take(73);
    if (!head.subarray(0, 4).equals(Buffer.from(MAGIC))) fail('bad magic');
    const type = head[4];
    const len = head.readUInt32LE(5);
    const payload = await this.take(len);
    const want = tagged('VEKO-NET-FRAME-V1', concat(MAGIC, [type], payload));
    if (!Buffer.from(want).equals(head.subarray(9, 73))) fail('bad frame checksum');
    return { type, payload };
  }
}

// ---- secure channel ------------------------------------------------------------------------------

class Half {
  constructor(key) { this.key = key; this.counter = 0n; }
}

function keystream(key, counter, type, n) {
  return blake3(concat(u64(counter), [type]), { key, dkLen: n });
}
function tagOf(key, counter, type, ciphertext) {
  return blake3(concat(enc.encode('VEKO-AEAD-TAG'), u64(counter), [type], ciphertext), { key }).subarray(0, 16);
}
function seal(half, type, plain) {
  const c = half.counter++;
  const ks = n => keystream(half.key, c, type, n);
  const ct = Buffer.from(plain.length ? ks(plain.length) : []).map((k, i) => k ^ plain[i]);
  return concat(ct, tagOf(half.key, c, type, ct));
}
function open(half, type, sealed) {
  if (sealed.length < 16) fail('sealed payload shorter than its tag');
  const ct = sealed.subarray(0, sealed.length - 16);
  if (!Buffer.from(tagOf(half.key, half.counter, type, ct)).equals(sealed.subarray(sealed.length - 16))) {
    fail(`tag mismatch on type ${type} at counter ${half.counter}`);
  }
  const ks = ct.length ? keystream(half.key, half.counter, type, ct.length) : new Uint8Array(0);
  half.counter++;
  return Buffer.from(ct).map((b, i) => b ^ ks[i]);
}
const binding = (secret) => tagged('VEKO-P2P-SESSION-BINDING-V1', secret);
function deriveKeys(secret) {
  return {
    kIr: blake3(secret, { context: enc.encode('VEKO-P2P-MLKEM1024-INIT-TO-RESP-V1'), dkLen: 32 }),
    kRi: blake3(secret, { context: enc.encode('VEKO-P2P-MLKEM1024-RESP-TO-INIT-V1'), dkLen: 32 }),
  };
}

// ---- messages ------------------------------------------------------------------------------------

const handshake = (port, genesis, height) => concat(u32(1), Buffer.from([port & 0xff, port >> 8]), genesis, u64(height));
const ack = (accepted, reason) => concat([accepted ? 1 : 0], varField(enc.encode(reason)));

function parseHandshake(p) {
  check(p.length === 78, 'Handshake is 78 bytes');
  return { version: p.readUInt32LE(0), port: p.readUInt16LE(4), genesis: p.subarray(6, 70), height: p.readBigUInt64LE(70) };
}
function parseAck(p) {
  const n = p.readUInt32LE(1);
  return { accepted: p[0] === 1, reason: Buffer.from(p.subarray(5, 5 + n)).toString('utf8') };
}
function parseVarFields(p, count) {
  const out = [];
  let off = 0;
  for (let i = 0; i < count; i++) {
    const n = p.readUInt32LE(off);
    out.push(p.subarray(off + 4, off + 4 + n));
    off += 4 + n;
  }
  return out;
}

class Session {
  // `binding`: what both ends derive from the exchange; `role`: 0 when this peer dialled, 1 otherwise.
  constructor(socket, reader, send, recv, binding, role) {
    Object.assign(this, { socket, reader, send, recv, binding, role });
  }
  write(type, plain) { this.socket.write(frame(type, seal(this.send, type, plain))); }
  async read() {
    const f = await this.reader.frame();
    return { type: f.type, body: open(this.recv, f.type, f.payload) };
  }
  // The next message other than the node's keep-alive Ping and its own challenge (and the copies of
  // it the node sends until it is answered), which this peer, holding no validator key, leaves be.
  async next() {
    for (;;) {
      const m = await this.read();
      if (m.type !== T.Ping && m.type !== T.Challenge) return m;
    }
  }
}

async function asInitiator(socket, reader) {
  const { publicKey, secretKey } = ml_kem1024.keygen();
  socket.write(frame(T.KemInit, publicKey));
  const reply = await reader.frame();
  check(reply.type === T.KemReply && reply.payload.length === 1568, 'responder answered with a 1568-byte 0x08 frame');
  const secret = ml_kem1024.decapsulate(reply.payload, secretKey);
  const keys = deriveKeys(secret);
  const s = new Session(socket, reader, new Half(keys.kIr), new Half(keys.kRi), binding(secret), 0);
  const genesis = GENESIS ?? fail('GENESIS_HEX not set');
  s.write(T.Handshake, handshake(40001, genesis, 3));
  // The node's first sealed message opens under k_ri with counter 0.
  check(s.recv.counter === 0n && Buffer.from(s.recv.key).equals(Buffer.from(keys.kRi)), 'receiving half is k_ri at counter 0');
  const hello = await s.read();
  check(hello.type === T.Handshake, 'node sent its Handshake, opened under k_ri with counter 0');
  const h = parseHandshake(hello.body);
  check(Buffer.from(h.genesis).equals(genesis), 'genesis hashes agree');
  const a = await s.read();
  check(a.type === T.Ack, 'node sent HandshakeAck');
  const parsed = parseAck(a.body);
  check(parsed.accepted && parsed.reason === 'Handshake exitoso', 'HandshakeAck {true, "Handshake exitoso"}');
  s.write(T.Ack, ack(true, 'Conexión saliente confirmada'));
  return s;
}

async function asResponder(socket, reader) {
  const first = await reader.frame();
  check(first.type === T.KemInit && first.payload.length === 1568, 'initiator opened with a 1568-byte 0x07 frame');
  const { cipherText, sharedSecret } = ml_kem1024.encapsulate(first.payload);
  socket.write(frame(T.KemReply, cipherText));
  const keys = deriveKeys(sharedSecret);
  const s = new Session(socket, reader, new Half(keys.kRi), new Half(keys.kIr), binding(sharedSecret), 1);
  const hello = await s.read();
  check(hello.type === T.Handshake, 'node sent its Handshake first');
  const h = parseHandshake(hello.body);
  check(h.version === 1, 'node announces version 1');
  // Our own first sealed message: k_ri, counter 0. The node can read it only if it derived the same.
  check(s.send.counter === 0n && Buffer.from(s.send.key).equals(Buffer.from(keys.kRi)), 'our first sealed message goes under k_ri at counter 0');
  s.write(T.Handshake, handshake(40002, h.genesis, 9));
  s.write(T.Ack, ack(true, 'Handshake exitoso'));
  const a = await s.read();
  check(a.type === T.Ack, 'node confirmed with HandshakeAck');
  const parsed = parseAck(a.body);
  check(parsed.accepted && parsed.reason === 'Conexión saliente confirmada', 'HandshakeAck {true, "Conexión saliente confirmada"}');
  return s;
}

async function exercise(s) {
  s.write(T.Ping, u64(7));
  const pong = await s.next();
  check(pong.type === T.Pong && pong.body.readBigUInt64LE(0) === 7n, 'Pong{7} for Ping{7}');

  s.write(T.GetPeers, Buffer.alloc(0));
  const peers = await s.next();
  check(peers.type === T.PeersList, 'PeersList for GetPeers');
  const list = parseVarFields(peers.body.subarray(4), peers.body.readUInt32LE(0)).map((b) => Buffer.from(b).toString('utf8'));
  if (process.env.WANT_ENDPOINT) check(list.includes(process.env.WANT_ENDPOINT), `PeersList holds ${process.env.WANT_ENDPOINT}`);

  // A nonce bound to this connection and to us as challenger: the node signs no other.
  const nonce = concat(tagged('VEKO-P2P-CHALLENGE-V1', concat(s.binding, [s.role])), randomBytes(32));
  s.write(T.Challenge, varField(nonce));
  const answer = await s.next();
  check(answer.type === T.ChallengeResponse, 'HandshakeChallengeResponse for HandshakeChallenge');
  const [signature, publicKey, validatorId] = parseVarFields(answer.body, 3);
  check(validatorId.length === 64 && Buffer.from(hash512(publicKey)).equals(validatorId), 'validator_id is hash512 of the public key');
  const digest = hash512(concat(enc.encode('veko_peer_auth:'), nonce, validatorId));
  check(ml_dsa87.verify(signature, digest, publicKey), 'ML-DSA-87 signature verifies over hash512("veko_peer_auth:" || nonce || validator_id)');
}

const [mode, portArg] = process.argv.slice(2);
setTimeout(() => fail('took longer than 60 s'), 60_000).unref();

if (mode === 'initiator') {
  const socket = net.connect({ host: '127.0.0.1', port: Number(portArg) });
  const reader = new Reader(socket);
  await new Promise((r, j) => { socket.once('connect', r); socket.once('error', j); });
  await exercise(await asInitiator(socket, reader));
  socket.end();
  console.log('PASS initiator');
  process.exit(0);
} else if (mode === 'responder') {
  const server = net.createServer(async (socket) => {
    server.close();
    const reader = new Reader(socket);
    await exercise(await asResponder(socket, reader));
    socket.end();
    console.log('PASS responder');
    process.exit(0);
  });
  server.listen(0, '127.0.0.1', () => console.log(`PORT ${server.address().port}`));
} else {
  fail('usage: peer.mjs initiator PORT | responder');
}

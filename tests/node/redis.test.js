'use strict';
// The Redis store of tolm/middleware against a real redis-server, through both client
// libraries and the limiter's own connection: decisions equal the in-process engine's for the same requests at the same times,
// the Node and Python limiters share one limit exactly, the middleware awaits Redis, a server
// that stops, restarts or stalls is answered as the limiter was told to, and bad input is
// refused when the limiter is built.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { spawn, spawnSync, execFileSync } = require('node:child_process');

const { load, runChild, emulationSkips } = require('./support/addon');
const { serving, exchange } = require('./support/http');
const { limiter, rateLimit, withRateLimit } = require('../../lib/middleware');
const { RespConnection, connectionOptions, encode, parseReply } = require('../../lib/resp');

const root = path.resolve(__dirname, '..', '..');
const { TolmNode } = load();
const T0 = 1700000000000;

// The client libraries come from build-redis-node/ (scripts/bootstrap), outside the package.
const clientsDir = path.join(root, 'build-redis-node', 'node_modules');
function clientLibrary(name) {
  try {
    return require(path.join(clientsDir, name));
  } catch {
    return null;
  }
}
const IORedis = clientLibrary('ioredis');
const nodeRedis = clientLibrary('redis');
const redisServer = (() => {
  try {
    return execFileSync('sh', ['-c', 'command -v redis-server'], { encoding: 'utf8' }).trim();
  } catch {
    return '';
  }
})();
const skip = !redisServer ? 'redis-server is not installed (scripts/bootstrap installs it)'
  : !IORedis || !nodeRedis ? 'ioredis/redis are not installed (scripts/bootstrap installs them)'
  // Emulated, a client's connection misses the time budget, and the Python side of the shared
  // cases would load the emulated library into the host's CPython.
  : emulationSkips('the Redis store runs natively');

function freePort() {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// A real redis-server on a free loopback port, without persistence.
class Server {
  constructor(port) {
    this.port = port;
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tolm-redis-'));
    this.url = `redis://127.0.0.1:${port}/0`;
  }

  async start(extra = []) {
    this.child = spawn(redisServer, ['--port', String(this.port), '--bind', '127.0.0.1',
      '--save', '', '--appendonly', 'no', '--dir', this.dir, ...extra], { stdio: 'ignore' });
    for (let i = 0; i < 500; i += 1) {
      const up = await new Promise((resolve) => {
        const socket = net.connect(this.port, '127.0.0.1');
        socket.on('connect', () => { socket.end(); resolve(true); });
        socket.on('error', () => resolve(false));
      });
      if (up) return this;
      await new Promise((resolve) => setTimeout(resolve, 20)); // a real process starting
    }
    throw new Error('redis-server did not start');
  }

  async stop() {
    if (!this.child || this.child.exitCode !== null) return;
    const exited = new Promise((resolve) => this.child.once('exit', resolve));
    this.child.kill('SIGCONT');
    this.child.kill('SIGTERM');
    await exited;
  }

  async close() {
    await this.stop();
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

async function withServer(body) {
  const server = await new Server(await freePort()).start();
  const clients = [];
  const track = (client) => { clients.push(client); return client; };
  try {
    return await body(server, track);
  } finally {
    for (const client of clients) {
      // A limiter built from a URL closes the connection it made.
      if (client.redisStats !== undefined) await client.close();
      else if (typeof client.disconnect === 'function' && client.status !== undefined) client.disconnect();
      else await client.destroy?.();
    }
    await server.close();
  }
}

const build = (config) => limiter(config, { TolmNode });
// What a limiter is given to reach the server: each client library's client, or the URL, with
// which the limiter opens a connection of its own (lib/resp.js).
const clients = {
  'own connection': (url) => url,
  ioredis: (url) => new IORedis(url, { maxRetriesPerRequest: 1 }).on('error', () => {}),
  'node-redis': async (url) => {
    const client = nodeRedis.createClient({ url });
    client.on('error', () => {});
    await client.connect();
    return client;
  },
};

test('the scripts decide as the engine does, through each client', { skip }, async () => {
  const steps = [];
  let now = T0;
  const gaps = [0, 1, 7, 142, 143, 999, 1000, 1001, 1428, 1429, 59999, 60000, 60001];
  for (let i = 0; i < 120; i += 1) {
    now += gaps[(i * 7 + 3) % gaps.length];
    steps.push([now, i % 3 === 0 ? 'b' : 'a']);
  }
  await withServer(async (server, track) => {
    for (const algorithm of ['token_bucket', 'leaky_bucket', 'fixed_window', 'sliding_window']) {
      const child = runChild(`
        const engine = new TolmNode({ algorithm: ${JSON.stringify(algorithm)}, capacity: 3, refillRate: 0.7 });
        const numbers = new Float64Array(3);
        const out = [];
        for (const [now, key] of ${JSON.stringify(steps)}) {
          setClock(now);
          const outcome = engine._decide(key, '/', numbers);
          out.push([outcome, ...numbers]);
        }
        emit(out);
      `, { clockMs: T0 });
      assert.equal(child.status, 0, child.stderr);
      const expected = child.output[0];
      for (const [name, make] of Object.entries(clients)) {
        const client = track(await make(server.url));
        // A generous budget and no fallback: every answer must be the script's.
        const store = track(build({ algorithm, capacity: 3, refillRate: 0.7, redis: client, redisPrefix: `${name}:`,
          redisTimeoutMs: 5000, onRedisError: 'refuse' }));
        await store.ready;
        const numbers = new Float64Array(3);
        for (let i = 0; i < steps.length; i += 1) {
          const outcome = await store._decide(steps[i][1], '/', numbers, 1, steps[i][0]);
          assert.deepEqual([outcome, ...numbers], expected[i], `${algorithm} ${name} step ${i}`);
        }
        assert.equal(store.redisStats.errors, 0);
      }
    }
  });
});

test('Node and Python processes against one Redis admit exactly the limit', { skip }, async (t) => {
  // The project's Python (.venv, where the bootstrap installs redis), else python3.
  const venvPython = path.join(root, '.venv', 'bin', 'python');
  const pythonPath = process.env.PYTHON || (fs.existsSync(venvPython) ? venvPython : 'python3');
  const python = spawnSync(pythonPath, ['-c', 'import redis'], { encoding: 'utf8' });
  await withServer(async (server) => {
    const node = (n) => spawn(process.execPath, ['-e', `
      const { limiter } = require(${JSON.stringify(path.join(root, 'lib', 'middleware'))});
      const { TolmNode } = require(${JSON.stringify(path.join(process.env.TOLM_BUILD_DIR, 'tolm_native.node'))});
      const IORedis = require(${JSON.stringify(path.join(clientsDir, 'ioredis'))});
      (async () => {
        const client = new IORedis(${JSON.stringify(server.url)});
        const store = limiter({ capacity: 40, refillRate: 0, redis: client, redisTimeoutMs: 2000 }, { TolmNode });
        await store.ready;
        let admitted = 0;
        for (let i = 0; i < ${n}; i += 1) admitted += (await store.check('shared', '/')).allowed ? 1 : 0;
        console.log(admitted);
        client.disconnect();
      })();
    `], { stdio: ['ignore', 'pipe', 'inherit'] });
    const workers = [node(30), node(30)];
    if (python.status === 0) {
      const code = `
import sys
sys.path[:0] = [${JSON.stringify(process.env.TOLM_BUILD_DIR)}, ${JSON.stringify(path.join(root, 'python'))}]
import tolm
limiter = tolm.limiter(capacity=40, refill_rate=0, redis=${JSON.stringify(server.url)}, redis_timeout_ms=2000)
print(sum(limiter.check("shared", "/")["allowed"] for _ in range(30)))
`;
      workers.push(spawn(pythonPath, ['-c', code], { stdio: ['ignore', 'pipe', 'inherit'] }));
    } else {
      t.diagnostic('python3 has no redis package: Node processes only');
    }
    const counts = await Promise.all(workers.map((w) => new Promise((resolve) => {
      let out = '';
      w.stdout.on('data', (d) => { out += d; });
      w.on('exit', () => resolve(Number(out.trim())));
    })));
    assert.equal(counts.reduce((a, b) => a + b, 0), 40, String(counts));
  });
});

test('the node:http and Express-style middleware await the Redis decision', { skip }, async () => {
  await withServer(async (server, track) => {
    const client = track(await clients['node-redis'](server.url));
    const store = build({ algorithm: 'fixed_window', capacity: 2, redis: client, redisTimeoutMs: 2000 });
    await store.ready;
    const handler = withRateLimit(store, (req, res) => res.end('ok'));
    await serving(handler, async (port) => {
      const answers = [];
      for (let i = 0; i < 3; i += 1) answers.push(await exchange(port));
      assert.deepEqual(answers.map((a) => a.status), [200, 200, 429]);
      assert.match(answers[0].headers.ratelimit, /^"fixed_window";r=1;t=60$/);
      assert.equal(answers[2].headers['retry-after'], '60');
    });
    // rateLimit's (req, res, next) shape, as Express calls it: next only once admitted.
    const connect = rateLimit(build({ capacity: 1, redis: client, redisPrefix: 'express:', redisTimeoutMs: 2000 }));
    await serving((req, res) => connect(req, res, () => res.end('ok')), async (port) => {
      const answers = [await exchange(port), await exchange(port)];
      assert.deepEqual(answers.map((a) => [a.status, a.body.slice(0, 2)]), [[200, 'ok'], [429, '{"']]);
    });
  });
});

test('a stopped, restarted or stalled server is answered as configured', { skip }, async () => {
  // With an ioredis client, which reconnects by itself, and with the limiter's own connection,
  // which the next check opens again.
  for (const source of ['ioredis', 'own connection']) await withServer(async (server, track) => {
    const events = [];
    const client = source === 'ioredis' ? track(clients.ioredis(server.url)) : server.url;
    const make = (onRedisError, extra = {}) => {
      const store = track(build({ capacity: 2, refillRate: 0, redis: client, onRedisError,
        redisTimeoutMs: 500, onRedisEvent: (kind) => events.push(`${onRedisError}:${kind}`), ...extra }));
      store._retryAfterMs = 0; // ask Redis again on the next check
      return store;
    };
    const local = make('local');
    const refuse = make('refuse');
    const allow = make('allow');
    await Promise.all([local.ready, refuse.ready, allow.ready]);
    assert.equal((await local.check('f', '/')).allowed, true);

    await server.stop();
    const during = [];
    for (let i = 0; i < 3; i += 1) during.push((await local.check('f', '/')).allowed);
    assert.deepEqual(during, [true, true, false], source); // the in-process limit, from scratch
    const refused = await refuse.check('f', '/');
    assert.equal(refused.allowed, false);
    assert.equal(refused.reason, 'token_exhausted');
    assert.equal((await allow.check('f', '/')).allowed, true);
    assert.equal(local.redisStats.fallbacks, 3);
    assert.equal(local.redisAvailable, false);

    // Started again on the same port: empty and without scripts.
    await server.start();
    for (let i = 0; i < 100 && source === 'ioredis' && client.status !== 'ready'; i += 1) {
      await new Promise((resolve) => setTimeout(resolve, 20)); // ioredis reconnecting
    }
    assert.equal((await refuse.check('f', '/')).allowed, true);
    assert.deepEqual(events, ['local:fallback', 'refuse:fallback', 'allow:fallback', 'refuse:recovery']);

    server.child.kill('SIGSTOP');
    let stalled;
    try {
      stalled = await refuse.check('f', '/');
    } finally {
      server.child.kill('SIGCONT');
    }
    assert.equal(stalled.allowed, false);
    assert.equal(refuse.redisStats.errors, 2);

    // Many checks in flight share one timer for their budget: every one is answered by the
    // policy when the budget has passed, none is left waiting.
    const errorsBefore = allow.redisStats.errors;
    server.child.kill('SIGSTOP');
    let many;
    try {
      many = await Promise.all(Array.from({ length: 1500 }, (_, i) => allow.check(`m${i}`, '/')));
    } finally {
      server.child.kill('SIGCONT');
    }
    assert.ok(many.every((r) => r.allowed));
    assert.equal(allow.redisStats.errors - errorsBefore, 1500);
  });
});

// A loopback TCP relay in front of the server that, once armed, forwards the next request it
// receives and closes that connection before the reply: the server runs the request and the
// client sees its connection drop in the middle of it. With `silenceNext` it instead stops
// forwarding on that connection without closing it, as a peer that vanished would.
async function droppingProxy(target) {
  const proxy = { dropNext: false, dropped: 0, silenceNext: false, sockets: new Set() };
  const server = net.createServer((client) => {
    const upstream = net.connect(target, '127.0.0.1');
    let muted = false;
    let silent = false;
    for (const socket of [client, upstream]) {
      proxy.sockets.add(socket);
      socket.on('error', () => {});
      socket.on('close', () => proxy.sockets.delete(socket));
    }
    client.on('data', (chunk) => {
      if (proxy.silenceNext) {
        proxy.silenceNext = false;
        silent = true;
      }
      if (silent) return;
      if (!proxy.dropNext) {
        upstream.write(chunk);
        return;
      }
      proxy.dropNext = false;
      proxy.dropped += 1;
      muted = true; // no reply to this request may reach the client
      upstream.end(chunk);
      client.destroy();
    });
    upstream.on('data', (chunk) => { if (!muted) client.write(chunk); });
    client.on('close', () => upstream.end());
    upstream.on('close', () => client.destroy());
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  proxy.url = `redis://127.0.0.1:${server.address().port}/0`;
  proxy.close = () => new Promise((resolve) => {
    for (const socket of proxy.sockets) socket.destroy();
    server.close(resolve);
  });
  return proxy;
}

test('a connection dropped in the middle of a request is decided by the policy', { skip }, async () => {
  await withServer(async (server, track) => {
    const proxy = await droppingProxy(server.port);
    const admin = track(clients.ioredis(server.url));
    try {
      // ioredis as the docs advise (not resending a command its connection lost) and
      // node-redis (which never does).
      const made = {
        ioredis: () => new IORedis(proxy.url, { maxRetriesPerRequest: 1, autoResendUnfulfilledCommands: false }).on('error', () => {}),
        'node-redis': () => clients['node-redis'](proxy.url),
        'own connection': () => proxy.url,
      };
      for (const [name, make] of Object.entries(made)) {
        for (const [onRedisError, expected] of [['refuse', false], ['allow', true], ['local', true]]) {
          const events = [];
          const client = await make();
          if (typeof client !== 'string') track(client);
          const store = build({ capacity: 5, refillRate: 0, redis: client, onRedisError,
            redisPrefix: `${name}:${onRedisError}:`, redisTimeoutMs: 2000,
            onRedisEvent: (kind) => events.push(kind) });
          store._retryAfterMs = 0; // ask Redis again on the next check
          await store.ready;
          const label = `${name}, ${onRedisError}`;
          assert.equal((await store.check('d', '/')).allowed, true, label);
          proxy.dropNext = true;
          assert.equal((await store.check('d', '/')).allowed, expected, label);
          assert.deepEqual(events, ['fallback'], label);
          const { errors, fallbacks, calls } = store.redisStats;
          assert.deepEqual([errors, fallbacks, calls], [1, 1, 2], label);
          assert.equal((await store.check('d', '/')).allowed, true, label);
          assert.deepEqual(events, ['fallback', 'recovery'], label);
          // Three checks reached the server, each counted once: the lost one was not sent again.
          assert.equal((await admin.getBuffer(`${name}:${onRedisError}:tb:d`)).readDoubleLE(0), 2, label); // tokens left
          await store.close();
        }
      }
      assert.equal(proxy.dropped, 9);

      // A connection that goes silent: the check that outlives its budget is decided by the
      // policy, and the limiter's own connection is replaced, so the next check is answered.
      const store = track(build({ capacity: 5, refillRate: 0, redis: proxy.url, onRedisError: 'refuse',
        redisPrefix: 'silent:', redisTimeoutMs: 1000 }));
      store._retryAfterMs = 0;
      await store.ready;
      proxy.silenceNext = true;
      assert.equal((await store.check('s', '/')).allowed, false);
      assert.equal((await store.check('s', '/')).allowed, true);
      assert.deepEqual([store.redisStats.errors, store.redisStats.recoveries], [1, 1]);
    } finally {
      await proxy.close();
    }
  });
});

test('lease mode spends batches locally and remembers refusals', { skip }, async () => {
  await withServer(async (server, track) => {
    for (const [name, make] of Object.entries(clients)) {
      const client = track(await make(server.url));
      const store = track(build({ capacity: 500, refillRate: 0, redis: client, lease: 40, leaseMs: 60000,
        onRedisError: 'refuse', redisPrefix: name, redisTimeoutMs: 2000 }));
      await store.ready;
      let admitted = 0;
      for (let i = 0; i < 600; i += 1) admitted += (await store.check('l', '/')).allowed ? 1 : 0;
      assert.equal(admitted, 500, name); // one holder spends all it takes: exactly the limit
      const { calls } = store.redisStats;
      assert.ok(calls < 60, `${name}: ${calls} round trips`);
      const refused = await store.check('l', '/');
      assert.equal(refused.allowed, false);
      assert.equal(store.redisStats.calls, calls, 'a remembered refusal costs no round trip');

      // A full table makes a quarter of its room each time, the oldest going beside the
      // expired, so that newcomers do not scan it on every request.
      const small = track(build({ capacity: 1000, refillRate: 0, redis: client, lease: 5, leaseMs: 60000,
        onRedisError: 'refuse', redisPrefix: `${name}-small:`, redisTimeoutMs: 2000 }));
      small._maxLeases = 8;
      await small.ready;
      for (let i = 0; i < 8; i += 1) await small.check(`c${i}`, '/');
      await small.check('newcomer', '/');
      assert.deepEqual([small._held.size, small._held.has('c1'), small._held.has('c2')], [7, false, true], name);
      await small.check('second', '/');
      small._held.get('c5').expires = 0;
      await small.check('third', '/');
      assert.deepEqual([small._held.size, small._held.has('c5'), small._held.has('c2')], [7, false, false], name);
    }
    assert.throws(() => build({ redis: track(clients.ioredis(server.url)), lease: 1.5 }), /lease must be/);
  });
});

test("with shared, a host's workers spend one batch and keep one another's refusals", { skip }, async () => {
  await withServer(async (server, track) => {
    const region = `tolm-test-${process.pid}-leases`;
    TolmNode._removeShared(region);
    try {
      // Two limiters on one region stand for two workers of the host.
      const config = { capacity: 30, refillRate: 0, redis: server.url, lease: 10, leaseMs: 60000,
        shared: region, redisTimeoutMs: 2000, onRedisError: 'refuse' };
      const first = track(build(config));
      const second = track(build(config));
      assert.equal((await first.check('h', '/')).allowed, true); // fetches: 1 spent, 6 put
      for (let i = 0; i < 6; i += 1) assert.equal((await second.check('h', '/')).allowed, true);
      // All six from the host's batch; the take that left it under a quarter of a batch
      // fetched the next one ahead.
      assert.deepEqual([second.redisStats.calls, second.redisStats.local], [1, 6]);
      // The two in turn until the limit is spent and the host refuses without a round trip.
      // Between checks the event loop polls, as between a server's requests, so that the
      // batches fetched ahead come in; every unit Redis granted is then spent.
      let admitted = 7;
      let refusedHere = false;
      for (let i = 0; i < 400 && !(admitted === 30 && refusedHere); i += 1) {
        const store = i % 2 ? first : second;
        const calls = store.redisStats.calls;
        const answer = await store.check('h', '/');
        if (answer.allowed) admitted += 1;
        refusedHere = !answer.allowed && store.redisStats.calls === calls;
        await new Promise((resolve) => setImmediate(resolve));
      }
      assert.deepEqual([admitted, refusedHere], [30, true]);
      // A third worker, new to the host, is refused without a round trip.
      const third = track(build(config));
      const refused = await third.check('h', '/');
      assert.equal(refused.allowed, false);
      assert.equal(third.redisStats.calls, 0);
      assert.ok(refused.admitAfterMs > 50000, `${refused.admitAfterMs}`);
      // Other lease settings are another limit: the region refuses them.
      assert.throws(() => build({ ...config, lease: 20 }), /settings|shared region/);
    } finally {
      TolmNode._removeShared(region);
    }
    assert.throws(() => build({ redis: server.url, shared: `${region}-x` }), /give lease/);
    assert.throws(() => build({ redis: server.url, lease: 5, maxClients: 10 }), /maxClients/);
  });
});

// A free port whose cluster bus port (10000 above it) is free too.
async function freeClusterPort() {
  for (;;) {
    const port = 20000 + Math.floor(Math.random() * 30000);
    const free = await Promise.all([port, port + 10000].map((p) => new Promise((resolve) => {
      const probe = net.createServer();
      probe.once('error', () => resolve(false));
      probe.listen(p, '127.0.0.1', () => probe.close(() => resolve(true)));
    })));
    if (free.every(Boolean)) return port;
  }
}

test('an ioredis Cluster and a node-redis cluster spread clients over three nodes, each admitted its limit', { skip }, async () => {
  const nodes = [];
  try {
    for (let i = 0; i < 3; i += 1) {
      const node = new Server(await freeClusterPort());
      nodes.push(node);
      await node.start(['--cluster-enabled', 'yes']);
    }
    execFileSync('redis-cli', ['--cluster', 'create', ...nodes.map((n) => `127.0.0.1:${n.port}`),
      '--cluster-replicas', '0', '--cluster-yes'], { stdio: 'ignore', timeout: 60000 });
    for (let i = 0; ; i += 1) {
      const states = nodes.map((n) => execFileSync('redis-cli', ['-p', String(n.port), 'cluster', 'info'], { encoding: 'utf8' }));
      if (states.every((text) => text.includes('cluster_state:ok'))) break;
      assert.ok(i < 300, 'the three redis-server nodes did not agree on their slots within 30 s');
      // Real time is the point: three real server processes gossiping until they agree on
      // the slots; no limiter decision waits on it.
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    const makers = {
      'ioredis Cluster': async () => new IORedis.Cluster([{ host: '127.0.0.1', port: nodes[0].port }]).on('error', () => {}),
      'node-redis createCluster': async () => {
        const made = nodeRedis.createCluster({ rootNodes: [{ url: `redis://127.0.0.1:${nodes[0].port}` }] });
        made.on('error', () => {});
        await made.connect();
        return made;
      },
    };
    for (const [name, make] of Object.entries(makers)) {
      const cluster = await make();
      try {
        const store = build({ algorithm: 'sliding_window', capacity: 3, refillRate: 0, redis: cluster,
          onRedisError: 'refuse', redisTimeoutMs: 5000, redisPrefix: `${name}:` });
        await store.ready;
        for (let k = 0; k < 30; k += 1) {
          let admitted = 0;
          for (let i = 0; i < 5; i += 1) admitted += (await store.check(`198.51.100.${k}`, '/')).allowed ? 1 : 0;
          assert.equal(admitted, 3, `${name}: client ${k}`);
        }
        assert.equal(store.redisStats.errors, 0, name);
        const sizes = nodes.map((n) => Number(execFileSync('redis-cli', ['-p', String(n.port), 'dbsize'], { encoding: 'utf8' })));
        assert.ok(sizes.every((size) => size > 0), `${name}: ${sizes}`);
        for (const n of nodes) execFileSync('redis-cli', ['-p', String(n.port), 'flushall'], { stdio: 'ignore' });
      } finally {
        if (typeof cluster.disconnect === 'function' && cluster.status !== undefined) cluster.disconnect();
        else await cluster.close();
      }
    }
  } finally {
    for (const node of nodes) await node.close();
  }
});

test('bad input is refused when the limiter is built', { skip }, async () => {
  await withServer(async (server, track) => {
    assert.throws(() => build({ redis: {} }), /redis must be a redis:\/\/ URL/);
    assert.throws(() => build({ redis: 'http://127.0.0.1/' }), /redis:\/\//);
    const client = track(clients.ioredis(server.url));
    assert.throws(() => build({ redis: client, redisPrefix: Buffer.from('x') }), /redisPrefix must be a string/);
    assert.throws(() => build({ redis: client, onRedisError: 'ignore' }), /onRedisError/);
    assert.throws(() => build({ redis: client, redisTimeoutMs: 0 }), /redisTimeoutMs/);
    assert.throws(() => build({ redis: client, windowMs: 0.5 }), /windowMs/);
    const idle = nodeRedis.createClient({ url: server.url });
    assert.throws(() => build({ redis: idle }), /not connected/);
    // A redis:// URL needs no client library: the child finds none.
    const byUrl = runChild(`
      const { limiter } = require(${JSON.stringify(path.join(root, 'lib', 'middleware'))});
      (async () => {
        const good = limiter({ capacity: 1, redis: ${JSON.stringify(server.url)} }, { TolmNode });
        await good.ready;
        emit([(await good.check('u', '/')).allowed, (await good.check('u', '/')).allowed]);
        await good.close();
        const bad = limiter({ redis: 'redis://127.0.0.1:${await freePort()}/0' }, { TolmNode });
        await bad.ready.catch((err) => emit(err.message));
        await bad.close();
        process.exit(0);
      })();
    `);
    assert.equal(byUrl.status, 0, byUrl.stderr);
    assert.deepEqual(byUrl.output[0], [true, false]);
    assert.match(byUrl.output[1], /not reachable/);

    const admin = track(clients.ioredis(server.url));
    await admin.call('ACL', 'SETUSER', 'default', 'on', 'nopass', '+@all', '-@scripting', '~*', '&*');
    const noScripts = build({ redis: track(clients.ioredis(server.url)) });
    await assert.rejects(noScripts.ready, /scripting/);
  });
});

test('the limiter\'s own connection reads every URL form and a reply split anywhere', { skip }, async () => {
  assert.deepEqual(connectionOptions('redis://app:p%40ss@10.0.0.2:6380/3'),
    { username: 'app', password: 'p@ss', host: '10.0.0.2', port: 6380, db: 3 });
  assert.deepEqual(connectionOptions('redis://[::1]'), { username: '', password: '', host: '::1', port: 6379, db: 0 });
  assert.deepEqual(connectionOptions('unix:///run/redis.sock?db=2&password=pw'),
    { username: '', password: 'pw', path: '/run/redis.sock', db: 2 });
  assert.throws(() => build({ redis: 'redis://127.0.0.1:6379/cache' }), /database .* must be a number/);

  // Every prefix of a reply is incomplete, never misread; the whole parses to its value.
  const reply = Buffer.from('*4\r\n:1\r\n$4\r\nh\u00e9l\r\n*2\r\n$-1\r\n+OK\r\n-ERR no\r\n', 'utf8');
  for (let cut = 0; cut < reply.length; cut += 1) assert.equal(parseReply(reply.subarray(0, cut), 0), null, `cut ${cut}`);
  const [value, end] = parseReply(reply, 0);
  assert.equal(end, reply.length);
  assert.deepEqual(value.slice(0, 3), [1, 'h\u00e9l', [null, 'OK']]);
  assert.match(value[3].message, /^ERR no$/);
  assert.equal(encode(['GET', 'h\u00e9']), '*2\r\n$3\r\nGET\r\n$3\r\nh\u00e9\r\n');

  // A password and a database, over TCP and a Unix socket; a wrong password fails `ready`
  // with the server's own words.
  const socketPath = path.join(os.tmpdir(), `tolm-redis-${process.pid}.sock`);
  const server = await new Server(await freePort()).start(['--requirepass', 's3cret', '--unixsocket', socketPath]);
  const admin = new IORedis(server.url, { password: 's3cret' }).on('error', () => {});
  try {
    for (const url of [`redis://:s3cret@127.0.0.1:${server.port}/3`, `unix://${socketPath}?db=3&password=s3cret`]) {
      const store = build({ capacity: 1, refillRate: 0, redis: url, redisPrefix: 'own:', onRedisError: 'refuse', redisTimeoutMs: 2000 });
      try {
        await store.ready;
        assert.deepEqual([(await store.check('k', '/')).allowed, (await store.check('k', '/')).allowed], [true, false], url);
        assert.equal(await admin.select(3).then(() => admin.exists('own:tb:k')), 1, url);
        assert.equal(await admin.select(0).then(() => admin.exists('own:tb:k')), 0, url);
        await admin.select(3).then(() => admin.del('own:tb:k'));
      } finally {
        await store.close();
      }
    }
    const wrong = build({ redis: `redis://:nope@127.0.0.1:${server.port}` });
    await assert.rejects(wrong.ready, /refused the limiter's credentials: WRONGPASS/);
    await wrong.close();
  } finally {
    admin.disconnect();
    await server.close();
  }
});

test('under steady load the own connection keeps no answered command', { skip }, async () => {
  // A server that answers each command only once the next has come, so one is always in
  // flight and the queue of callers never empties; the last ones are answered together.
  const total = 6000;
  const ping = encode(['PING']).length;
  const server = net.createServer((socket) => {
    let received = 0;
    let answered = 0;
    socket.on('data', (chunk) => {
      received += chunk.length / ping;
      const due = received >= total ? received : received - 1;
      for (; answered < due; answered += 1) socket.write('+PONG\r\n');
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const connection = new RespConnection(connectionOptions(`redis://127.0.0.1:${server.address().port}`), 2000);
  let longest = 0;
  const loop = async () => {
    for (let i = 0; i < total / 2; i += 1) {
      assert.equal(await connection.call(['PING']), 'PONG');
      longest = Math.max(longest, connection.waiting.length);
    }
  };
  try {
    await Promise.all([loop(), loop()]);
    assert.ok(longest < 2100, `the queue grew to ${longest}`);
  } finally {
    connection.close();
    await new Promise((resolve) => server.close(resolve));
  }
});

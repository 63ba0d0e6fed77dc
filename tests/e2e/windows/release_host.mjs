// A signed release as the program's updater meets it, shared by the Windows installer and profile tests: minisign
// keys without a password, and the release host, HTTPS on 127.0.0.1 with a certificate of a CA made here, as the
// program's Schannel client checks it (the address also as a DNS name, which Schannel matches). RSA keys: Wine
// rejects an ECDSA signature whose r or s is shorter than 32 bytes, about one in a hundred, in the chain check and
// in the handshake.
import { execFileSync } from "node:child_process";
import { createServer } from "node:https";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";

// Makes the minisign key pairs `names` in `work` (NAME.pub, NAME.key).
export function makeReleaseKeys(work, names) {
  for (const name of names) {
    execFileSync("minisign", ["-G", "-W", "-p", join(work, `${name}.pub`), "-s", join(work, `${name}.key`)], {
      stdio: "ignore",
    });
  }
}

// The release manifest of `version` naming the package at `url`, with the signature of `file` by the key `key`
// of `work` (made by makeReleaseKeys), as scripts/package-windows writes it.
export function signedManifest(work, key, file, version, url) {
  const sig = `${file}.sig`;
  execFileSync("minisign", ["-S", "-s", join(work, `${key}.key`), "-m", file, "-x", sig, "-t", `murmia ${version} windows-x86_64-nsis`], {
    stdio: "ignore",
  });
  return {
    version,
    pub_date: new Date().toISOString().replace(/\.\d+Z$/, "Z"),
    platforms: { "windows-x86_64-nsis": { url, signature: readFileSync(sig).toString("base64") } },
  };
}

// The release host, with its CA in `work`/ca.pem. Every request (or a connection refused before one) goes to
// `record`; `answer(url)` gives { type, body } for a path it serves, else the host answers 404. Resolves with the
// server, its base address and its CA file.
export async function startReleaseHost(work, { record = () => {}, answer = () => undefined } = {}) {
  const openssl = (...args) => execFileSync("openssl", args, { cwd: work, stdio: "ignore" });
  openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key",
    "-out", "ca.pem", "-days", "3", "-subj", "/CN=Murmia Release Test CA",
    "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign");
  openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key",
    "-out", "server.csr", "-subj", "/CN=127.0.0.1");
  writeFileSync(join(work, "server.ext"), [
    "basicConstraints=critical,CA:FALSE",
    "keyUsage=critical,digitalSignature",
    "extendedKeyUsage=serverAuth",
    "subjectAltName=IP:127.0.0.1,DNS:127.0.0.1",
    "",
  ].join("\n"));
  openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
    "-out", "server.pem", "-days", "3", "-extfile", "server.ext");
  const server = createServer({ key: readFileSync(join(work, "server.key")), cert: readFileSync(join(work, "server.pem")) },
    (req, res) => {
      record({ method: req.method, path: req.url, userAgent: req.headers["user-agent"], accept: req.headers.accept });
      const served = answer(req.url);
      if (served) {
        res.writeHead(200, { "Content-Type": served.type });
        res.end(served.body);
      } else {
        res.writeHead(404);
        res.end("not here");
      }
    });
  // A connection the server refused before any request (a failed handshake, a request it could not parse) is
  // recorded, so a failing test says what the release host saw.
  server.on("tlsClientError", (e) => record({ refused: `TLS: ${e.code ?? e.message}` }));
  server.on("clientError", (e, socket) => {
    record({ refused: `HTTP: ${e.code ?? e.message}` });
    socket.destroy();
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { server, base: `https://127.0.0.1:${server.address().port}`, caFile: join(work, "ca.pem") };
}

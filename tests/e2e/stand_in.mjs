// The HTTPS provider stand-in (build/tests/murmia_stand_in_program) for the browser tests of the real program: it
// listens on 127.0.0.1 with a certificate from a CA made with openssl, answers as the test scripts it, and records
// what it received. `config` holds the test-config keys that point the program at it, verification on.
import { spawn } from "node:child_process";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { repo, withinHangGuard } from "./support.mjs";

// `command` is the program and its first arguments: the Linux build's stand-in unless the caller names another
// (the Windows build's, under Wine).
export async function startStandIn({ command = [join(repo, "build/tests/murmia_stand_in_program")] } = {}) {
  const child = spawn(command[0], command.slice(1), { stdio: ["pipe", "pipe", "inherit"] });
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  let ready;
  const first = new Promise((res, reject) => {
    ready = res;
    child.on("error", reject);
    child.on("exit", (code) => reject(new Error(`the stand-in ended with ${code}`)));
  });
  lines.on("line", (line) => {
    if (ready) {
      const r = ready;
      ready = undefined;
      r(JSON.parse(line));
    } else {
      waiting.shift()?.(JSON.parse(line));
    }
  });
  const { base, ca } = await first;
  // One command at a time: the answers come back in the order the commands went.
  const send = (command) =>
    withinHangGuard(
      new Promise((res) => {
        waiting.push(res);
        child.stdin.write(`${JSON.stringify(command)}\n`);
      }),
      `the stand-in's answer to ${command.op}`,
    );
  const exited = new Promise((res) => child.on("exit", res));
  return {
    base,
    ca,
    config: {
      ca_file: ca,
      provider_endpoints: {
        openrouter_api_base: `${base}/api/v1`,
        openai_api_base: `${base}/v1`,
        openrouter_site: base,
      },
      credential_store: "memory",
    },
    // Answers for one model (or path ending, or "*"); the last one repeats.
    script: (key, answers) => send({ op: "script", key, answers }),
    requests: async () => (await send({ op: "requests" })).requests,
    // Lets every stalled answer go on; answers scripted with `stall` afterwards no longer stall.
    release: () => send({ op: "release" }),
    closed: async () => (await send({ op: "closed" })).closed,
    // Ends the stand-in by closing its input; one that does not end fails the test and is killed.
    async stop() {
      child.stdin.end();
      await withinHangGuard(exited, "the stand-in ending").catch(async (e) => {
        child.kill("SIGKILL");
        await exited;
        throw e;
      });
    },
  };
}

// A transcription answer as OpenRouter and OpenAI give it, with an optional cost in usage.
export const transcriptionAnswer = (text, { cost } = {}) => ({
  status: 200,
  headers: [["Content-Type", "application/json"]],
  body: JSON.stringify(cost === undefined ? { text } : { text, usage: { cost } }),
});

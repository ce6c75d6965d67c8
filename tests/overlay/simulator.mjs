// The game-backend simulator program over HTTPS with a CA of its own (CH_SIMULATOR_BINARY), as the run
// command starts it: its media (avatars, the club's logo) come from there.
import { spawn } from "node:child_process";
import { join } from "node:path";
import { createInterface } from "node:readline";

export async function startSimulator(dir) {
  const binary = process.env.CH_SIMULATOR_BINARY;
  if (!binary) {
    throw new Error("CH_SIMULATOR_BINARY must be set");
  }
  const certs = join(dir, "simulator-certs");
  const child = spawn(binary, ["--port", "0", "--scheme", "https", "--cert-dir", certs, "--paused"], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  let stderr = "";
  child.stderr.on("data", (chunk) => {
    stderr += chunk.toString();
  });
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`the simulator did not start\n${stderr}`)), 10000);
    child.once("exit", (code) => reject(new Error(`the simulator ended (${code})\n${stderr}`)));
    createInterface({ input: child.stdout }).once("line", (line) => {
      clearTimeout(timer);
      resolve(line.trim());
    });
  });
  return {
    url,
    ca: join(certs, "ca.pem"),
    stop: () =>
      new Promise((resolve) => {
        if (child.exitCode !== null) {
          resolve();
          return;
        }
        child.once("exit", resolve);
        child.kill("SIGTERM");
      }),
  };
}

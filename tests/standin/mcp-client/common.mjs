// What the client checks share: the programs under test, private HOMEs,
// KelvoStandIn installed with a version of its own, and tool results as text.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const here = path.dirname(fileURLToPath(import.meta.url));

// Stops the run with a clear sentence when `make deps` has not installed a package.
export function requirePackage(name) {
    if (!fs.existsSync(path.join(here, "node_modules", ...name.split("/")))) {
        console.error(`${name} is not installed in ${here}/node_modules: run "make deps" (or npm ci there).`);
        process.exit(1);
    }
}

const binDir = process.env.KELVO_BIN_DIR;
assert.ok(binDir, "set KELVO_BIN_DIR to the folder holding KelvoMCP and KelvoStandIn");
export const bridgeProgram = path.join(binDir, "KelvoMCP");
// The version of the build under test, as CMake hands it over: what KelvoMCP says of itself.
export const buildVersion = process.env.KELVO_VERSION;
assert.ok(buildVersion, "set KELVO_VERSION to the version of the build (ctest does)");
const hostProgram = path.join(binDir, "KelvoStandIn");

export const TOOLS = ["describe_session", "describe_track", "get_notes", "play", "set_loop", "stop"];
export const OFFLINE = "Kelvo isn't open, or its AI assistant connection is off. Open Kelvo and turn it on "
                     + "in Options > AI Assistant, then try again.";

// Nothing here may hang a test run.
setTimeout(() => { console.error("timed out"); process.exit(1); }, 90000).unref();

export function privateHome() {
    const home = fs.mkdtempSync(path.join(os.tmpdir(), "kelvo-sdk-test-"));
    const env = { ...process.env, HOME: home };
    delete env.XDG_CONFIG_HOME;
    delete env.KELVO_STANDIN_LIFETIME;
    return { home, env, endpointFile: path.join(home, ".config", "Kelvo", "assistant.json") };
}

async function waitForFile(file) {
    for (let i = 0; i < 500; ++i) {
        if (fs.existsSync(file) && fs.readFileSync(file, "utf8").includes("token"))
            return;
        await new Promise((resolve) => setTimeout(resolve, 20));
    }
    throw new Error(`${file} never appeared`);
}

// An installed copy whose version.txt tells its answers apart from the bridge's own.
function installHost(home, version) {
    const folder = path.join(home, "install");
    fs.mkdirSync(folder);
    const program = path.join(folder, "Kelvo");
    fs.copyFileSync(hostProgram, program);
    fs.chmodSync(program, 0o755);
    fs.writeFileSync(path.join(folder, "version.txt"), version + "\n");
    return program;
}

// Runs `body` with KelvoStandIn (reporting `version`) serving a private HOME, and stops it after.
export async function withStandIn(version, body) {
    const { home, env, endpointFile } = privateHome();
    const host = spawn(installHost(home, version), ["--lifetime", "60"], { env, stdio: "ignore" });
    try {
        await waitForFile(endpointFile);
        await body(env);
    } finally {
        host.kill("SIGTERM");
        await new Promise((resolve) => host.exitCode !== null ? resolve() : host.once("exit", resolve));
        fs.rmSync(home, { recursive: true, force: true });
    }
}

// Runs `body` with a private HOME that holds no endpoint file.
export async function withoutStandIn(body) {
    const { home, env } = privateHome();
    try {
        await body(env);
    } finally {
        fs.rmSync(home, { recursive: true, force: true });
    }
}

export function textOf(result) {
    assert.equal(result.content.length, 1);
    assert.equal(result.content[0].type, "text");
    return result.content[0].text;
}

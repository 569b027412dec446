// Drives KelvoMCP with the official MCP TypeScript SDK over stdio: once with
// KelvoStandIn running behind it, once with nothing behind it.
// Usage: node client.mjs   (KELVO_BIN_DIR names the folder holding both programs)
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const sdkFolder = path.join(here, "node_modules", "@modelcontextprotocol", "sdk");
if (!fs.existsSync(sdkFolder)) {
    console.error(`The MCP SDK is not installed in ${here}/node_modules: run "make deps" (or npm ci there).`);
    process.exit(1);
}
const { Client } = await import("@modelcontextprotocol/sdk/client/index.js");
const { StdioClientTransport } = await import("@modelcontextprotocol/sdk/client/stdio.js");

const binDir = process.env.KELVO_BIN_DIR;
assert.ok(binDir, "set KELVO_BIN_DIR to the folder holding KelvoMCP and KelvoStandIn");
const bridgeProgram = path.join(binDir, "KelvoMCP");
const hostProgram = path.join(binDir, "KelvoStandIn");

const TOOLS = ["describe_session", "describe_track", "get_notes", "play", "set_loop", "stop"];
const OFFLINE = "Kelvo isn't open, or its AI assistant connection is off. Open Kelvo and turn it on "
              + "in Options > AI Assistant, then try again.";

// Nothing here may hang a test run.
setTimeout(() => { console.error("timed out"); process.exit(1); }, 90000).unref();

function privateHome() {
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

async function connect(env) {
    const client = new Client({ name: "kelvo-sdk-check", version: "1.0.0" });
    await client.connect(new StdioClientTransport({ command: bridgeProgram, args: [], env, stderr: "pipe" }));
    return client;
}

function textOf(result) {
    assert.equal(result.content.length, 1);
    assert.equal(result.content[0].type, "text");
    return result.content[0].text;
}

async function withHost() {
    const { home, env, endpointFile } = privateHome();
    const host = spawn(installHost(home, "5.6.7"), ["--lifetime", "60"], { env, stdio: "ignore" });
    let client;
    try {
        await waitForFile(endpointFile);
        client = await connect(env);
        assert.deepEqual(client.getServerVersion(), { name: "kelvo", title: "Kelvo", version: "5.6.7" });

        const { tools } = await client.listTools();
        assert.deepEqual(tools.map((t) => t.name), TOOLS);

        const session = await client.callTool({ name: "describe_session", arguments: {} });
        assert.equal(session.isError, false);
        assert.match(textOf(session), /Tempo: 120 BPM, time signature 4\/4/);

        const notes = await client.callTool({ name: "get_notes", arguments: { track: "Keys", clip: 3, from_bar: 2 } });
        assert.match(textOf(notes), /^Keys: 9 notes in clip 3 from bar 2/);

        assert.equal(textOf(await client.callTool({ name: "play", arguments: { from_bar: 2 } })), "Playing from bar 2.");
        assert.match(textOf(await client.callTool({ name: "describe_session", arguments: {} })), /Transport: playing/);
        assert.match(textOf(await client.callTool({ name: "stop", arguments: {} })), /^Stopped\./);

        const wrong = await client.callTool({ name: "describe_track", arguments: { track: "Tuba" } });
        assert.equal(wrong.isError, true);
        assert.match(textOf(wrong), /No track named or numbered "Tuba"/);

        assert.deepEqual(await client.ping(), {});
    } finally {
        if (client) await client.close();
        host.kill("SIGTERM");
        await new Promise((resolve) => host.exitCode !== null ? resolve() : host.once("exit", resolve));
        fs.rmSync(home, { recursive: true, force: true });
    }
    console.log("with KelvoStandIn: handshake, tools/list, tools/call and ping forwarded");
}

async function withoutHost() {
    const { home, env } = privateHome();
    let client;
    try {
        client = await connect(env);
        assert.deepEqual(client.getServerVersion(), { name: "kelvo", title: "Kelvo", version: "0.8.0" });
        assert.match(client.getInstructions(), /^Kelvo is a small DAW/);

        const { tools } = await client.listTools();
        assert.deepEqual(tools.map((t) => t.name), TOOLS);

        for (const name of TOOLS) {
            const result = await client.callTool({ name, arguments: {} });
            assert.equal(result.isError, true);
            assert.equal(textOf(result), OFFLINE);
        }
        assert.deepEqual(await client.ping(), {});
    } finally {
        if (client) await client.close();
        fs.rmSync(home, { recursive: true, force: true });
    }
    console.log("without a host: KelvoMCP's own handshake, tool list and offline tool errors");
}

await withHost();
await withoutHost();

// Drives KelvoMCP with the official MCP TypeScript SDK (v1) over stdio: once with
// KelvoStandIn running behind it, once with nothing behind it.
// Usage: node client.mjs   (KELVO_BIN_DIR names the folder holding both programs)
import assert from "node:assert/strict";
import { requirePackage, bridgeProgram, buildVersion, TOOLS, OFFLINE, withStandIn, withoutStandIn, textOf } from "./common.mjs";

requirePackage("@modelcontextprotocol/sdk");
const { Client } = await import("@modelcontextprotocol/sdk/client/index.js");
const { StdioClientTransport } = await import("@modelcontextprotocol/sdk/client/stdio.js");

async function connect(env) {
    const client = new Client({ name: "kelvo-sdk-check", version: "1.0.0" });
    await client.connect(new StdioClientTransport({ command: bridgeProgram, args: [], env, stderr: "pipe" }));
    return client;
}

async function withHost() {
    await withStandIn("5.6.7", async (env) => {
        const client = await connect(env);
        try {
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
            await client.close();
        }
    });
    console.log("with KelvoStandIn: handshake, tools/list, tools/call and ping forwarded");
}

async function withoutHost() {
    await withoutStandIn(async (env) => {
        const client = await connect(env);
        try {
            assert.deepEqual(client.getServerVersion(), { name: "kelvo", title: "Kelvo", version: buildVersion });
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
            await client.close();
        }
    });
    console.log("without a host: KelvoMCP's own handshake, tool list and offline tool errors");
}

await withHost();
await withoutHost();

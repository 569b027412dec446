// Drives KelvoMCP with the MCP TypeScript SDK's v2 client (@modelcontextprotocol/client)
// over stdio in each of its ways of choosing a revision: pinned to 2026-07-28 (no
// initialize at all), "auto" (server/discover first, initialize only for a server
// of the 2025 era) and its default (initialize). Each lists the tools and calls
// one, once with KelvoStandIn running behind KelvoMCP and once with nothing behind it.
// Usage: node client-v2.mjs   (KELVO_BIN_DIR names the folder holding both programs)
import assert from "node:assert/strict";
import { requirePackage, bridgeProgram, buildVersion, TOOLS, OFFLINE, withStandIn, withoutStandIn, textOf } from "./common.mjs";

requirePackage("@modelcontextprotocol/client");
const { Client } = await import("@modelcontextprotocol/client");
const { StdioClientTransport } = await import("@modelcontextprotocol/client/stdio");

const KELVOMCP = { name: "kelvo", title: "Kelvo", version: buildVersion };
const STANDIN = { ...KELVOMCP, version: "5.6.7" };

// The revision each way ends up speaking, and whose server information it reads:
// server/discover is KelvoMCP's own answer, initialize goes to the DAW when it runs.
const MODES = [
    { name: "pinned to 2026-07-28", negotiation: { mode: { pin: "2026-07-28" } }, revision: "2026-07-28", modern: true },
    { name: "auto", negotiation: { mode: "auto" }, revision: "2026-07-28", modern: true },
    { name: "default", negotiation: undefined, revision: "2025-11-25", modern: false },
];

async function connect(env, mode) {
    const client = new Client({ name: "kelvo-sdk-v2-check", version: "1.0.0" },
                               mode.negotiation ? { versionNegotiation: mode.negotiation } : {});
    await client.connect(new StdioClientTransport({ command: bridgeProgram, args: [], env, stderr: "pipe" }));
    return client;
}

// Connects, lists the tools and calls one; `expectCall` judges the call's result.
async function session(env, mode, serverInfo, expectCall) {
    const client = await connect(env, mode);
    try {
        assert.equal(client.getNegotiatedProtocolVersion(), mode.revision);
        assert.deepEqual(client.getServerVersion(), serverInfo);

        const list = await client.listTools();
        assert.deepEqual(list.tools.map((t) => t.name), TOOLS);
        if (mode.modern)
            assert.deepEqual([list.ttlMs, list.cacheScope], [300000, "public"]);

        expectCall(await client.callTool({ name: "describe_session", arguments: {} }));
    } finally {
        await client.close();
    }
}

for (const mode of MODES) {
    await withStandIn("5.6.7", (env) => session(env, mode, mode.modern ? KELVOMCP : STANDIN, (result) => {
        assert.equal(result.isError, false);
        assert.match(textOf(result), /Kelvo 5\.6\.7[\s\S]*Tempo: 120 BPM, time signature 4\/4/);
    }));
    console.log(`${mode.name}: tools listed and called through KelvoMCP to KelvoStandIn (${mode.revision})`);

    await withoutStandIn((env) => session(env, mode, KELVOMCP, (result) => {
        assert.equal(result.isError, true);
        assert.equal(textOf(result), OFFLINE);
    }));
    console.log(`${mode.name}: KelvoMCP's own tool list and offline tool error (${mode.revision})`);
}

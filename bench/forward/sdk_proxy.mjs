// A stdio-to-HTTP MCP proxy made of nothing but the official MCP TypeScript
// SDK's own transports: every message read by its stdio server transport is
// sent on by its Streamable HTTP client transport to the DAW named by the
// endpoint file, one after the other, and every answer is written back. It is
// what a user could run instead of KelvoMCP; bench/forward times the two side
// by side.
//
//   node sdk_proxy.mjs ENDPOINT.json
//
// It ends once its input has ended and the last answer is out.
import fs from "node:fs";
import path from "node:path";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const client = path.join(here, "..", "..", "tests", "standin", "mcp-client");
const require = createRequire(path.join(client, "package.json"));

const { StdioServerTransport } = require("@modelcontextprotocol/sdk/server/stdio.js");
const { StreamableHTTPClientTransport } = require("@modelcontextprotocol/sdk/client/streamableHttp.js");

const endpoint = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const upstream = new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${endpoint.port}/mcp`),
    { requestInit: { headers: { Authorization: `Bearer ${endpoint.token}` } } });
const local = new StdioServerTransport();

// In order, one at a time, as KelvoMCP forwards them.
let queue = Promise.resolve();
upstream.onmessage = (message) => local.send(message);
upstream.onerror = (error) => process.stderr.write(`sdk_proxy: ${error}\n`);
local.onmessage = (message) => { queue = queue.then(() => upstream.send(message)).catch((error) => upstream.onerror(error)); };

process.stdin.on("end", () => queue.then(() => process.exit(0)));

await upstream.start();
await local.start();

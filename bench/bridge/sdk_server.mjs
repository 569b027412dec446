// The official MCP TypeScript SDK's own stdio server, set up to give the answers
// that KelvoMCP gives when Kelvo is not running: the same handshake texts, the
// same six tools and the same tool error for every call. bench/bridge runs it
// side by side with KelvoMCP.
//
//   node sdk_server.mjs ANSWERS.json
//
// ANSWERS.json holds {"tools": [...], "instructions": "...", "offline": "..."},
// taken from KelvoMCP's own answers by the benchmark.
import fs from "node:fs";
import path from "node:path";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const client = path.join(here, "..", "..", "tests", "standin", "mcp-client");
const require = createRequire(path.join(client, "package.json"));

const { Server } = require("@modelcontextprotocol/sdk/server/index.js");
const { StdioServerTransport } = require("@modelcontextprotocol/sdk/server/stdio.js");
const { ListToolsRequestSchema, CallToolRequestSchema } = require("@modelcontextprotocol/sdk/types.js");

const answers = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));

const server = new Server({ name: "kelvo", title: "Kelvo", version: "0.8.0" },
                           { capabilities: { tools: { listChanged: false } }, instructions: answers.instructions });

server.setRequestHandler(ListToolsRequestSchema, () => ({ tools: answers.tools }));
server.setRequestHandler(CallToolRequestSchema, () => ({ content: [{ type: "text", text: answers.offline }], isError: true }));

await server.connect(new StdioServerTransport());

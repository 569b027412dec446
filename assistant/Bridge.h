#pragma once

// KelvoMCP's loop. Each line of standard input is one JSON-RPC message (or a
// batch): it goes to the running DAW as it came, over loopback HTTP, to the
// endpoint that the endpoint file names, read anew for every line; the DAW's
// answer goes out as one line of single-line JSON on standard output. When
// the DAW can't be reached or does not settle the message, KelvoMCP answers
// itself (OwnAnswers.h). Diagnostics go to standard error, each once.
//
// Threads: one thread at a time; the loop keeps which diagnostics it has told.

#include <istream>
#include <string>

namespace kelvo::assistant
{

/** Handles one line of input: nothing for a blank line, -32700 "Parse error"
    for one that is not a JSON object or array (or not valid UTF-8, nested too
    deep, holding a number beyond 64 bits), and otherwise the message's answer,
    if it is owed one: at most one line on standard output, flushed at once. */
void handleLine (const std::string& line);

/** handleLine for every line of `input`, until it ends. */
void serveLines (std::istream& input);

} // namespace kelvo::assistant

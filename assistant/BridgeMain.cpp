// KelvoMCP: the stdio MCP server that hands every message to the running DAW.
#include "Bridge.h"
#include "KelvoVersion.h"
#include "SettingsPaths.h"

#include <cstring>
#include <iostream>

namespace
{
void printHelp()
{
    std::cout << "KelvoMCP: lets an AI app (an MCP client) see and control Kelvo.\n"
                 "Add it to the app as a local (stdio) MCP server, then turn the connection on in\n"
                 "Kelvo: Options > AI Assistant. It reads "
              << kelvo::assistant::endpointFile().getFullPathName().toStdString() << "\n"
              << std::flush;
}
} // namespace

int main (int argc, char* argv[])
{
    // The first argument that is recognised decides; the others are ignored.
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp (argv[i], "--version") == 0)
        {
            std::cout << "KelvoMCP " << KELVO_VERSION << "\n" << std::flush;
            return 0;
        }

        if (std::strcmp (argv[i], "--help") == 0 || std::strcmp (argv[i], "-h") == 0)
        {
            printHelp();
            return 0;
        }
    }

    std::ios_base::sync_with_stdio (false);
    kelvo::assistant::serveLines (std::cin);
    return 0;
}

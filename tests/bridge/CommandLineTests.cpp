#include "BridgeRunner.h"
#include "KelvoVersion.h"
#include "TempFolder.h"

#include <gtest/gtest.h>

TEST (CommandLine, FirstRecognisedArgumentDecides)
{
    const kelvo::test::TempFolder temp;
    const auto home = temp.dir;
    ASSERT_TRUE (home.isDirectory());

    const auto version = std::string ("KelvoMCP " KELVO_VERSION "\n");
    const auto help = "KelvoMCP: lets an AI app (an MCP client) see and control Kelvo.\n"
                      "Add it to the app as a local (stdio) MCP server, then turn the connection on in\n"
                      "Kelvo: Options > AI Assistant. It reads "
                      + home.getFullPathName().toStdString() + "/.config/Kelvo/assistant.json\n";

    struct Case { std::vector<std::string> arguments; std::string output; };
    const Case cases[] = {
        { { "--version" }, version },
        { { "--help" }, help },
        { { "-h" }, help },
        { { "--verbose", "--version" }, version },
        { { "--version", "--help" }, version },
        { { "-x", "-h", "--version" }, help },
        // Nothing recognised: the read loop runs and ends with the (empty) input.
        { { "--Version", "-help", "h" }, "" },
    };

    for (const auto& c : cases)
    {
        std::string trace;
        for (const auto& argument : c.arguments)
            trace += argument + " ";
        SCOPED_TRACE (trace);
        // Standard input holds a request: it must stay unread when an argument decides.
        const auto run = runBridge (c.output.empty() ? "" : "{\"id\":1,\"method\":\"ping\"}\n", c.arguments, home);
        EXPECT_TRUE (run.exited);
        EXPECT_EQ (run.status, 0);
        EXPECT_EQ (run.out, c.output);
        EXPECT_EQ (run.err, "");
    }

    // Printing the endpoint file's path must not create the settings folder.
    EXPECT_FALSE (home.getChildFile (".config").exists());
}

// KelvoMCP in front of a scripted host: what it forwards, and what it does with the answers.

#include "AssistantShared.h"
#include "Loopback.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using namespace linktest;

namespace
{
const juce::String token64 ("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");

struct Run
{
    std::string out, err;
    bool exitedByItself = false;
};

// A private HOME for one bridge process; the endpoint file goes where the bridge looks.
struct PrivateHome
{
    juce::File folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("kelvo-link-home-", "");

    PrivateHome() { folder.createDirectory(); }
    ~PrivateHome() { folder.deleteRecursively(); }

    void writeEndpoint (int port, const juce::String& token) const
    {
        const auto file = folder.getChildFile (".config/Kelvo/assistant.json");
        file.getParentDirectory().createDirectory();
        file.replaceWithText ("{\"port\": " + juce::String (port) + ", \"token\": \"" + token + "\"}");
    }
};

// Runs KelvoMCP with HOME set to `home`, the given standard input (then closed), and
// collects both outputs; a run still going after the time limit is killed.
Run runBridge (const PrivateHome& home, const std::string& input, int timeLimitMs = 15000)
{
    std::signal (SIGPIPE, SIG_IGN); // a bridge that dies early must not take the test with it

    std::vector<std::string> environment { "HOME=" + home.folder.getFullPathName().toStdString() };

    for (auto** entry = environ; *entry != nullptr; ++entry)
        if (std::strncmp (*entry, "HOME=", 5) != 0)
            environment.emplace_back (*entry);

    std::vector<char*> envp;
    for (auto& entry : environment)
        envp.push_back (entry.data());
    envp.push_back (nullptr);

    int in[2], out[2], err[2];
    if (::pipe2 (in, O_CLOEXEC) != 0 || ::pipe2 (out, O_CLOEXEC) != 0 || ::pipe2 (err, O_CLOEXEC) != 0)
        return {};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_adddup2 (&actions, in[0], 0);
    posix_spawn_file_actions_adddup2 (&actions, out[1], 1);
    posix_spawn_file_actions_adddup2 (&actions, err[1], 2);

    std::string program (KELVO_MCP_PATH);
    char* argv[] = { program.data(), nullptr };
    pid_t pid = -1;
    const auto spawned = posix_spawn (&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy (&actions);
    ::close (in[0]);
    ::close (out[1]);
    ::close (err[1]);

    Run run;

    if (spawned != 0)
    {
        ::close (in[1]);
        ::close (out[0]);
        ::close (err[0]);
        return run;
    }

    for (size_t done = 0; done < input.size();)
    {
        const auto written = ::write (in[1], input.data() + done, input.size() - done);
        if (written <= 0)
            break;
        done += static_cast<size_t> (written);
    }
    ::close (in[1]);

    const auto end = juce::Time::getMillisecondCounter() + static_cast<juce::uint32> (timeLimitMs);
    pollfd fds[] = { { out[0], POLLIN, 0 }, { err[0], POLLIN, 0 } };
    std::string* sinks[] = { &run.out, &run.err };
    int open = 2;

    while (open > 0 && juce::Time::getMillisecondCounter() < end)
    {
        if (::poll (fds, 2, 50) <= 0)
            continue;

        for (int i = 0; i < 2; ++i)
        {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;

            char chunk[4096];
            const auto count = ::read (fds[i].fd, chunk, sizeof (chunk));

            if (count > 0)
            {
                sinks[i]->append (chunk, static_cast<size_t> (count));
            }
            else
            {
                ::close (fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }

    if (open > 0)
        ::kill (pid, SIGKILL);

    for (auto& fd : fds)
        if (fd.fd >= 0)
            ::close (fd.fd);

    int status = 0;
    ::waitpid (pid, &status, 0);
    run.exitedByItself = open == 0 && WIFEXITED (status) && WEXITSTATUS (status) == 0;
    return run;
}

juce::var parsedLine (const std::string& text)
{
    return juce::JSON::parse (juce::String::fromUTF8 (text.data(), static_cast<int> (text.size())));
}

const char* const pingLine = "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"ping\"}\n";

//==============================================================================
TEST (Forwarding, sendsTheMessageAsSingleLineJsonInTheExactRequest)
{
    PrivateHome home;
    FakeHost host ({ { httpAnswer (202, "") } });
    home.writeEndpoint (host.port(), token64);

    const auto run = runBridge (home, "  {\"jsonrpc\":\"2.0\", \"id\":5,\n");
    ASSERT_TRUE (run.exitedByItself);
    ASSERT_TRUE (host.requests().empty()); // that line was not JSON, so nothing went out

    const auto second = runBridge (home, "{ \"jsonrpc\" : \"2.0\",\"method\":\"tools/call\",\"id\":5,"
                                         "\"params\":{\"name\":\"play\",\"arguments\":{\"x\":1.5}} }\r\n");
    ASSERT_TRUE (second.exitedByItself);

    const std::string body = "{\"jsonrpc\": \"2.0\", \"method\": \"tools/call\", \"id\": 5, "
                             "\"params\": {\"name\": \"play\", \"arguments\": {\"x\": 1.5}}}";
    const auto expected = "POST /mcp HTTP/1.1\r\n"
                          "Host: 127.0.0.1:" + std::to_string (host.port()) + "\r\n"
                          "Authorization: Bearer " + token64.toStdString() + "\r\n"
                          "Content-Type: application/json\r\n"
                          "Accept: application/json, text/event-stream\r\n"
                          "Content-Length: " + std::to_string (body.size()) + "\r\n"
                          "Connection: close\r\n\r\n" + body;
    EXPECT_EQ (host.requests(), std::vector<std::string> { expected });
    EXPECT_EQ (second.out, "");
    EXPECT_EQ (second.err, "");
}

TEST (Forwarding, whatTheHostsAnswerLeadsTo)
{
    struct Case
    {
        const char* name;
        std::string input;
        std::string answer;
        std::string out; // exact standard output
        std::string err; // exact standard error
    };

    const std::string relayed = "{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{\"from\":\"host\",\"n\":[1,2]}}";

    const std::vector<Case> cases {
        { "200 is relayed unchanged", pingLine, httpAnswer (200, relayed),
          "{\"jsonrpc\": \"2.0\", \"id\": 7, \"result\": {\"from\": \"host\", \"n\": [1, 2]}}\n", "" },
        { "200 with null writes nothing", pingLine, httpAnswer (200, "null"), "", "" },
        { "200 with a body that is not JSON writes nothing", pingLine, httpAnswer (200, "<html>"), "", "" },
        { "200 nested far too deeply writes nothing and does not crash", pingLine,
          httpAnswer (200, std::string (1000000, '[')), "", "" },
        { "202 to a request with an id writes nothing", pingLine, httpAnswer (202, ""), "", "" },
        { "an empty batch is forwarded and the answer relayed", "[]\n", httpAnswer (200, "[{\"id\":1}]"),
          "[{\"id\": 1}]\n", "" },
        { "401: one diagnostic line, then the local answer", pingLine, httpAnswer (401, "bad token"),
          "{\"jsonrpc\": \"2.0\", \"id\": 7, \"result\": {}}\n", "KelvoMCP: Kelvo answered HTTP 401: bad token\n" },
        { "413 for a notification: the diagnostic only", "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n",
          httpAnswer (413, ""), "", "KelvoMCP: Kelvo answered HTTP 413: \n" },
        { "an answer that never completes: local answer, no diagnostic", pingLine,
          "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{", "{\"jsonrpc\": \"2.0\", \"id\": 7, \"result\": {}}\n", "" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        PrivateHome home;
        FakeHost host ({ { c.answer } });
        home.writeEndpoint (host.port(), token64);

        const auto run = runBridge (home, c.input);
        EXPECT_TRUE (run.exitedByItself);
        EXPECT_EQ (run.out, c.out);
        EXPECT_EQ (run.err, c.err);
        EXPECT_EQ (host.requests().size(), 1u);
    }
}

TEST (Forwarding, refusedToolCallGetsTheOfflineToolError)
{
    PrivateHome home;
    FakeHost host ({ { httpAnswer (401, "unauthorized") } });
    home.writeEndpoint (host.port(), token64);

    const auto run = runBridge (home, "{\"jsonrpc\":\"2.0\",\"id\":\"c1\",\"method\":\"tools/call\",\"params\":{\"name\":\"play\"}}\n");

    EXPECT_EQ (run.err, "KelvoMCP: Kelvo answered HTTP 401: unauthorized\n");
    const auto answer = parsedLine (run.out);
    EXPECT_EQ (answer["id"].toString(), "c1");
    EXPECT_TRUE ((bool) answer["result"]["isError"]);
    EXPECT_TRUE (run.out.find ("Options > AI Assistant") != std::string::npos) << run.out;
}

TEST (Forwarding, unusableEndpointMeansNoConnectionAtAll)
{
    FakeHost host ({ { httpAnswer (200, "{\"from\":\"host\"}") } });

    struct Case { const char* name; int port; juce::String token; };
    const std::vector<Case> cases {
        { "token of 31 characters", host.port(), token64.substring (0, 31) },
        { "port out of range", host.port() + 65536, token64 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        PrivateHome home;
        home.writeEndpoint (c.port, c.token);

        const auto run = runBridge (home, pingLine);
        EXPECT_EQ (run.out, "{\"jsonrpc\": \"2.0\", \"id\": 7, \"result\": {}}\n");
        EXPECT_EQ (run.err, "");
    }

    EXPECT_TRUE (host.requests().empty());
}

TEST (Forwarding, eachMessageIsForwardedOnItsOwnConnectionInOrder)
{
    PrivateHome home;
    FakeHost host ({ { httpAnswer (200, "{\"n\":1}") }, { httpAnswer (500, "boom") }, { httpAnswer (200, "{\"n\":3}") } });
    home.writeEndpoint (host.port(), token64);

    const auto run = runBridge (home, "{\"id\":1,\"method\":\"a\"}\n{\"id\":2,\"method\":\"ping\"}\n{\"id\":3,\"method\":\"c\"}\n");

    EXPECT_EQ (run.out, "{\"n\": 1}\n{\"jsonrpc\": \"2.0\", \"id\": 2, \"result\": {}}\n{\"n\": 3}\n");
    EXPECT_EQ (run.err, "KelvoMCP: Kelvo answered HTTP 500: boom\n");
    EXPECT_EQ (host.requests().size(), 3u);
}

} // namespace

// Whose socket is at the other end of a loopback connection, from the kernel's socket tables.

#include "ConnectionPeer.h"
#include "HostileEndpoint.h"
#include "Process.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>

using namespace kelvo::assistant;

namespace
{
// Rows as this (little-endian) machine's kernel writes them: each 32-bit word
// of an address in memory order, the port in plain hex. Port 8080 is 1F90,
// port 50000 is C350.
const std::string header4 = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
const std::string header6 = "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

std::string row (const std::string& local, const std::string& remote, const std::string& state, int uid)
{
    return "   0: " + local + " " + remote + " " + state + " 00000000:00000000 00:00000000 00000000  "
         + std::to_string (uid) + "        0 4242 1 0000000000000000 100 0 0 10 0\n";
}

ConnectionEnd loopbackEnd (int port)
{
    ConnectionEnd end;
    end.address = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1 };
    end.port = port;
    return end;
}

TEST (ConnectionPeer, socketTableVerdicts)
{
    constexpr uid_t me = 1000;
    const auto O = PeerOwner::ours;
    const auto A = PeerOwner::anotherUser;
    const auto N = PeerOwner::none;

    // The connection from 127.0.0.1:50000 (this side) to 127.0.0.1:8080.
    const auto server = std::string ("0100007F:1F90");
    const auto client = std::string ("0100007F:C350");
    const auto mappedServer = std::string ("0000000000000000FFFF00000100007F:1F90");
    const auto mappedClient = std::string ("0000000000000000FFFF00000100007F:C350");

    struct Case { const char* name; std::string table; PeerOwner verdict; };
    const std::vector<Case> cases {
        { "the accepted socket, ours", header4 + row (server, client, "01", 1000), O },
        { "the accepted socket, another user's", header4 + row (server, client, "01", 65534), A },
        { "not yet accepted (SYN_RECV), another user's", header4 + row (server, client, "03", 65534), A },
        { "our own end's row is not the peer", header4 + row (client, server, "01", 65534), N },
        { "the port's listener is not judged", header4 + row (server, "00000000:0000", "0A", 65534), N },
        { "another connection to the port does not count",
          header4 + row (server, "0100007F:C351", "01", 65534) + row (server, client, "01", 1000), O },
        { "a listener of ours beside the peer of another user",
          header4 + row (server, "00000000:0000", "0A", 1000) + row (server, client, "01", 65534), A },
        { "an ended connection (TIME_WAIT, no owner) is skipped", header4 + row (server, client, "06", 0), N },
        { "IPv6 table, accepted by a socket on ::, another user's",
          header6 + row (mappedServer, mappedClient, "01", 65534), A },
        { "IPv6 table, ours", header6 + row (mappedServer, mappedClient, "01", 1000), O },
        { "::1 is not 127.0.0.1",
          header6 + row ("00000000000000000000000001000000:1F90", "00000000000000000000000001000000:C350", "01", 65534), N },
        { "header only", header4, N },
        { "empty", "", N },
        { "rows cut short or garbled", header4 + "   0: 0100007F:1F90 0100007F:C350 01\n"
                                       "   1: 0100007F:1F90 0100007F 01 00000000:00000000 00:00000000 00000000  65534\n"
                                       "   2: 0100XX7F:1F90 0100007F:C350 01 00000000:00000000 00:00000000 00000000  65534\n"
                                       "   3: 0100007F:1F90 0100007F:C350 01 00000000:00000000 00:00000000 00000000  uid\n", N },
    };

    for (const auto& c : cases)
    {
        std::istringstream table (c.table);
        EXPECT_EQ (peerOwnerInSocketTable (table, loopbackEnd (50000), loopbackEnd (8080), me), c.verdict) << c.name;
    }
}

// The live tables, through a connection within this process.
TEST (ConnectionPeer, readsTheKernelsOwnTables)
{
    juce::StreamingSocket listener;
    ASSERT_TRUE (listener.createListener (0, "127.0.0.1"));

    juce::StreamingSocket client;
    ASSERT_TRUE (client.connect ("127.0.0.1", listener.getBoundPort(), 2000));
    EXPECT_EQ (connectionPeerOwner (client.getRawSocketHandle()), PeerOwner::ours) << "before accept";

    std::unique_ptr<juce::StreamingSocket> accepted (listener.waitForNextConnection());
    ASSERT_NE (accepted, nullptr);
    EXPECT_EQ (connectionPeerOwner (client.getRawSocketHandle()), PeerOwner::ours) << "after accept";
    EXPECT_EQ (connectionPeerOwner (accepted->getRawSocketHandle()), PeerOwner::ours) << "seen from the server's side";

    juce::StreamingSocket unconnected;
    EXPECT_EQ (connectionPeerOwner (unconnected.getRawSocketHandle()), PeerOwner::none);
    EXPECT_EQ (connectionPeerOwner (listener.getRawSocketHandle()), PeerOwner::none) << "a listener has no peer";
}

// A listener of the user nobody takes one connection and closes; the port is
// then this user's. The connection is still another user's: the verdict
// follows the socket that accepted it, not whoever listens on the port now.
TEST (ConnectionPeer, theAcceptingSocketCountsNotThePortsListenerNow)
{
    if (const auto why = kelvo::test::whyNoSecondUser(); ! why.empty())
        GTEST_SKIP() << why;

    const char* const python = "/usr/bin/python3";

    if (! juce::File (python).existsAsFile())
        GTEST_SKIP() << "needs " << python << " for a listener of the user nobody";

    // It prints its port, accepts one connection, closes its listener, says so,
    // and holds the connection until its input ends (30 s at most).
    const char* const script = R"(
import select, socket, sys
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", 0))
server.listen(1)
print(server.getsockname()[1], flush=True)
if select.select([server], [], [], 10)[0]:
    connection = server.accept()[0]
    server.close()
    print("accepted", flush=True)
    select.select([sys.stdin], [], [], 30)
)";

    kelvo::test::Child nobody (kelvo::test::Command ({ "setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                                       python, "-c", script })
                                   .inFolder (juce::File ("/"))
                                   .withTimeLimit (40000),
                               kelvo::test::Child::Streams::pipes);
    const auto port = juce::String (nobody.readLine (5000)).getIntValue();
    ASSERT_GT (port, 0) << "the listener did not start: " << nobody.finish().err;

    juce::StreamingSocket client;
    ASSERT_TRUE (client.connect ("127.0.0.1", port, 2000));
    ASSERT_EQ (nobody.readLine (5000), "accepted");

    juce::StreamingSocket ourListener;
    ASSERT_TRUE (ourListener.createListener (port, "127.0.0.1")) << "the port is this user's now";

    EXPECT_EQ (connectionPeerOwner (client.getRawSocketHandle()), PeerOwner::anotherUser);
    nobody.finish();
}

} // namespace

// Whose socket is at the other end of a loopback connection, from the kernel's socket tables.

#include "ConnectionPeer.h"
#include "HostileEndpoint.h"
#include "Process.h"
#include "SystemCalls.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <sstream>

using namespace kelvo::assistant;

namespace
{
// Rows as this (little-endian) machine's kernel writes them: each 32-bit word
// of an address in memory order, the port in plain hex. Port 8080 is 1F90,
// port 50000 is C350.
const std::string header4 = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
// The IPv6 table has the same columns as the IPv4 one, but each address is 32 hex digits, so rows
// built for it must carry mapped or IPv6 addresses rather than the eight-digit IPv4 form.
const std::string header6 = "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// Builds one table row in which only the two ends, the state and the uid vary. The other columns
// are fixed filler, so a parser that reads the uid from the wrong column would see 0 or 4242
// instead of the given uid.
std::string row (const std::string& local, const std::string& remote, const std::string& state, int uid)
{
    // The uid is the eighth field when the slot "0:" is counted: slot, local, remote, state, the
    // queue pair, the timer pair, retransmits, then uid.
    return "   0: " + local + " " + remote + " " + state + " 00000000:00000000 00:00000000 00000000  "
         + std::to_string (uid) + "        0 4242 1 0000000000000000 100 0 0 10 0\n";
}

// Every end is held as 16 bytes in the IPv4-mapped form ::ffff:127.0.0.1. This lets an end taken
// from an IPv4 row and one taken from an IPv6 row compare equal. endOf reuses this for IPv4 ends
// and then overwrites the last four bytes.
ConnectionEnd loopbackEnd (int port)
{
    ConnectionEnd end;
    end.address = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1 };
    end.port = port;
    return end;
}

TEST (ConnectionPeer, OnlyTheRowOfTheSocketThatAcceptedThisConnectionCounts)
{
    // Rows with uid 1000 are judged ours; rows with 65534 are judged another user's.
    constexpr uid_t me = 1000;
    // One-letter names keep the case table below to one verdict per line.
    const auto O = PeerOwner::ours;
    const auto A = PeerOwner::anotherUser;
    const auto N = PeerOwner::none;

    // The connection from 127.0.0.1:50000 (this side) to 127.0.0.1:8080.
    const auto server = std::string ("0100007F:1F90");
    const auto client = std::string ("0100007F:C350");
    // The same two ends as they appear in the IPv6 table when an IPv4 connection was accepted by a
    // socket listening on ::.
    const auto mappedServer = std::string ("0000000000000000FFFF00000100007F:1F90");
    const auto mappedClient = std::string ("0000000000000000FFFF00000100007F:C350");

    // A verdict of none means no row counts: there is no peer, or the matching row names no owner.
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

    // Each case gets its own stream, and the case name follows a failure so the message names the
    // failing case.
    for (const auto& c : cases)
    {
        std::istringstream table (c.table);
        // The near end is 50000 and the far end is 8080, matching the server and client strings
        // above.
        EXPECT_EQ (peerOwnerInSocketTable (table, loopbackEnd (50000), loopbackEnd (8080), me), c.verdict) << c.name;
    }
}

// Each way of finding the owner, by its name in a test's trace.
struct Lookup { const char* name; PeerLookup lookup; };
// Both tests that use real sockets run every check once per lookup, so netlink and the table
// parser must agree on each verdict.
const Lookup lookups[] { { "kernel, then tables", PeerLookup::kernelThenTables },
                         { "kernel only", PeerLookup::kernelOnly },
                         { "tables only", PeerLookup::tablesOnly } };

// Why the kernel can't be asked here, or empty.
std::string whyNoSocketDiagnostics()
{
    // Opening a sock_diag netlink socket is the whole probe; it is closed at once. An empty result
    // means the kernel-only lookup can be tried.
    const auto handle = ::socket (AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);

    if (handle < 0)
        return "NETLINK_SOCK_DIAG is refused here";

    ::close (handle);
    return {};
}

// A connection within this process over raw sockets: a listener on
// `listenOn` (for "::", one that takes IPv4 connections too), a client that
// connects to `connectTo`, and the socket the listener accepted.
struct Connection
{
    // `client` stays unopened when bind, listen or connect fails, so the caller's check on
    // client.isOpen() catches a connection that never formed.
    FileDescriptor listener, client, accepted;

    Connection (const char* listenOn, const char* connectTo)
    {
        // Any colon in the text is taken to mean IPv6, so "::" and "::1" select AF_INET6.
        const auto v6 = [] (const char* address) { return std::strchr (address, ':') != nullptr; };
        listener = FileDescriptor (::socket (v6 (listenOn) ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // Turning IPV6_V6ONLY off lets a listener on :: take IPv4 connections. On an AF_INET
        // socket this call fails, and its result is ignored.
        const int no = 0;
        ::setsockopt (listener.get(), IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof (no));

        sockaddr_storage address {};
        // Port 0 lets the kernel choose a free port; getsockname then reads which one it chose.
        const auto size = fill (address, listenOn, 0);

        // Returning early leaves `client` unopened.
        if (::bind (listener.get(), reinterpret_cast<sockaddr*> (&address), size) != 0 || ::listen (listener.get(), 4) != 0)
            return;

        sockaddr_storage bound {};
        socklen_t boundSize = sizeof (bound);
        ::getsockname (listener.get(), reinterpret_cast<sockaddr*> (&bound), &boundSize);
        // The port is read from whichever address family the listener got, then turned into host
        // order.
        const auto port = ntohs (bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&> (bound).sin6_port
                                                             : reinterpret_cast<sockaddr_in&> (bound).sin_port);

        client = FileDescriptor (::socket (v6 (connectTo) ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // The same storage is reused for the target. fill clears it first, so no bytes of the
        // listener's address remain.
        const auto targetSize = fill (address, connectTo, port);

        // On loopback, connect completes before any accept, because the kernel queues the
        // connection in the listener's backlog (4 here). This is what lets the test judge the peer
        // "before accept".
        if (::connect (client.get(), reinterpret_cast<sockaddr*> (&address), targetSize) != 0)
            client = FileDescriptor();
    }

    void accept() { accepted = FileDescriptor (::accept4 (listener.get(), nullptr, nullptr, SOCK_CLOEXEC)); }

    // Returns the length that bind and connect need for the family chosen. The port is converted
    // to network order here.
    static socklen_t fill (sockaddr_storage& address, const char* text, int port)
    {
        address = {};

        if (std::strchr (text, ':') != nullptr)
        {
            auto& ipv6 = reinterpret_cast<sockaddr_in6&> (address);
            ipv6.sin6_family = AF_INET6;
            ipv6.sin6_port = htons (static_cast<std::uint16_t> (port));
            ::inet_pton (AF_INET6, text, &ipv6.sin6_addr);
            return sizeof (ipv6);
        }

        auto& ipv4 = reinterpret_cast<sockaddr_in&> (address);
        ipv4.sin_family = AF_INET;
        ipv4.sin_port = htons (static_cast<std::uint16_t> (port));
        ::inet_pton (AF_INET, text, &ipv4.sin_addr);
        return sizeof (ipv4);
    }
};

// This socket's own end, or its peer's.
ConnectionEnd endOf (int handle, bool peer)
{
    sockaddr_storage address {};
    socklen_t size = sizeof (address);
    (peer ? ::getpeername : ::getsockname) (handle, reinterpret_cast<sockaddr*> (&address), &size);

    ConnectionEnd end;

    if (address.ss_family == AF_INET6)
    {
        const auto& ipv6 = reinterpret_cast<const sockaddr_in6&> (address);
        std::memcpy (end.address.data(), &ipv6.sin6_addr, 16);
        end.port = ntohs (ipv6.sin6_port);
    }
    else
    {
        const auto& ipv4 = reinterpret_cast<const sockaddr_in&> (address);
        end = loopbackEnd (ntohs (ipv4.sin_port));
        std::memcpy (end.address.data() + 12, &ipv4.sin_addr, 4);
    }

    return end;
}

// The kernel's own view, through connections within this process, by each
// lookup: the same verdicts from netlink and from the tables.
TEST (ConnectionPeer, EachLookupGivesTheKernelsOwnVerdicts)
{
    // The probe runs once, and its reason is printed for each lookup it rules out.
    const auto noDiagnostics = whyNoSocketDiagnostics();

    struct Kind { const char* name; const char* listenOn; const char* connectTo; };
    // In the second kind the client socket is AF_INET, but the server side sees a mapped address.
    // This checks that both forms lead to the same row.
    const Kind kinds[] { { "IPv4", "127.0.0.1", "127.0.0.1" },
                         { "IPv4 to a listener on :: (IPv6 and IPv4)", "::", "127.0.0.1" },
                         { "IPv6", "::1", "::1" } };

    for (const auto& [lookupName, lookup] : lookups)
    {
        // Only the kernel-only lookup needs netlink. kernelThenTables still runs when netlink is
        // refused and is expected to reach the same verdicts.
        if (lookup == PeerLookup::kernelOnly && ! noDiagnostics.empty())
        {
            std::cout << "[ SKIPPED  ] the kernel's answer alone: " << noDiagnostics << "\n";
            continue;
        }

        for (const auto& kind : kinds)
        {
            SCOPED_TRACE (std::string (lookupName) + ", " + kind.name);
            // A fresh connection on a fresh port for each lookup and kind, so the TIME_WAIT left
            // by one run cannot match the next.
            Connection connection (kind.listenOn, kind.connectTo);
            ASSERT_TRUE (connection.client.isOpen());
            // Both ends are recorded while connected, because getpeername no longer works once the
            // socket is closed.
            const auto near = endOf (connection.client.get(), false);
            const auto far = endOf (connection.client.get(), true);

            // Before accept, the peer is still queued on our own listener, so it is already judged
            // ours.
            EXPECT_EQ (connectionPeerOwner (connection.client.get(), lookup), PeerOwner::ours) << "before accept";
            connection.accept();
            ASSERT_TRUE (connection.accepted.isOpen());
            EXPECT_EQ (connectionPeerOwner (connection.client.get(), lookup), PeerOwner::ours) << "after accept";
            EXPECT_EQ (connectionPeerOwner (connection.accepted.get(), lookup), PeerOwner::ours) << "seen from the server's side";
            // The same connection, judged for a different uid, must come out as another user's.
            // This shows the verdict compares the owning uid with the uid passed in.
            EXPECT_EQ (peerOwner (near, far, ::geteuid() + 1, lookup), PeerOwner::anotherUser) << "judged for another user";
            EXPECT_EQ (connectionPeerOwner (connection.listener.get(), lookup), PeerOwner::none) << "a listener has no peer";

            auto madeUp = far;
            // Changes the far port to 1 or 2, whichever differs from the near port, so no
            // connection here matches.
            madeUp.port = near.port == 1 ? 2 : 1;
            EXPECT_EQ (peerOwner (near, madeUp, ::geteuid(), lookup), PeerOwner::none) << "no such connection";

            // The client closes first, so its end waits in TIME_WAIT and the
            // accepting socket is gone.
            connection.client.close();
            ::recv (connection.accepted.get(), nullptr, 0, 0);
            // With both sockets closed, only the client's TIME_WAIT end remains.
            connection.accepted.close();
            EXPECT_EQ (peerOwner (near, far, ::geteuid(), lookup), PeerOwner::none) << "a connection that has ended";
            // Looked up from the other side, the TIME_WAIT row has no owner and is skipped, as in
            // the text-table case with state 06 and uid 0.
            EXPECT_EQ (peerOwner (far, near, ::geteuid(), lookup), PeerOwner::none) << "its TIME_WAIT end names no owner";
        }
    }

    // A socket that never connected has no peer under the default lookup.
    juce::StreamingSocket unconnected;
    EXPECT_EQ (connectionPeerOwner (unconnected.getRawSocketHandle()), PeerOwner::none);
}

// A listener of the user nobody takes one connection and closes; the port is
// then this user's. The connection is still another user's: the verdict
// follows the socket that accepted it, not whoever listens on the port now.
TEST (ConnectionPeer, TheAcceptingSocketCountsNotThePortsListenerNow)
{
    // The test needs a second account to own the listener; without one it is skipped, not failed.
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

    // setpriv switches the real and effective uid to nobody. The working folder "/" is one that
    // nobody can enter. The 40 s limit is longer than the script's own 10 s wait for a connection
    // plus its 30 s hold.
    kelvo::test::Child nobody (kelvo::test::Command ({ "setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                                       python, "-c", script })
                                   .inFolder (juce::File ("/"))
                                   .withTimeLimit (40000),
                               kelvo::test::Child::Streams::pipes);
    // The first line is the port. If it is not a number the port reads as 0, and the assertion
    // below reports the child's error output.
    const auto port = juce::String (nobody.readLine (5000)).getIntValue();
    ASSERT_GT (port, 0) << "the listener did not start: " << nobody.finish().err;

    juce::StreamingSocket client;
    ASSERT_TRUE (client.connect ("127.0.0.1", port, 2000));
    // Waiting for "accepted" ensures the listener is closed before judging, so only the accepting
    // socket of nobody is left on the port.
    ASSERT_EQ (nobody.readLine (5000), "accepted");

    const auto noDiagnostics = whyNoSocketDiagnostics();

    for (const auto& [lookupName, lookup] : lookups)
        if (lookup != PeerLookup::kernelOnly || noDiagnostics.empty())
            EXPECT_EQ (connectionPeerOwner (client.getRawSocketHandle(), lookup), PeerOwner::anotherUser)
                << lookupName << ": accepted by another user's listener";

    juce::StreamingSocket ourListener;
    // Binding succeeds only once nobody's listener is gone, so the port is this user's for the
    // second round.
    ASSERT_TRUE (ourListener.createListener (port, "127.0.0.1")) << "the port is this user's now";

    for (const auto& [lookupName, lookup] : lookups)
        if (lookup != PeerLookup::kernelOnly || noDiagnostics.empty())
            EXPECT_EQ (connectionPeerOwner (client.getRawSocketHandle(), lookup), PeerOwner::anotherUser)
                << lookupName << ": the listener changed hands";

    // The script keeps the accepted connection until its input ends or 30 s pass, so the
    // connection stays up through both rounds.
    nobody.finish();
}

} // namespace

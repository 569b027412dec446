#include "ConnectionPeer.h"
#include "SystemCalls.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace kelvo::assistant
{
namespace
{
const char* const timeWaitState = "06";

// An IPv4 address's four bytes as the IPv6 address ::ffff:a.b.c.d.
std::array<std::uint8_t, 16> mappedAddress (const std::uint8_t* ipv4)
{
    std::array<std::uint8_t, 16> address {};
    address[10] = 0xff;
    address[11] = 0xff;
    std::memcpy (address.data() + 12, ipv4, 4);
    return address;
}

// The kernel prints an address as 32-bit words in hex, each as the machine
// holds it in memory; copying each word back into memory gives the address's
// bytes in network order on any machine.
std::optional<std::array<std::uint8_t, 16>> addressBytes (const std::string& hex)
{
    if (hex.size() != 8 && hex.size() != 32)
        return std::nullopt;

    std::array<std::uint8_t, 16> bytes {};

    for (size_t at = 0; at < hex.size(); at += 8)
    {
        const auto word = hex.substr (at, 8);
        char* end = nullptr;
        const auto value = static_cast<std::uint32_t> (std::strtoul (word.c_str(), &end, 16));

        if (end != word.c_str() + 8)
            return std::nullopt;

        std::memcpy (bytes.data() + at / 2, &value, 4);
    }

    return hex.size() == 8 ? mappedAddress (bytes.data()) : bytes;
}

// "address:port" as a table writes it.
std::optional<ConnectionEnd> parseEnd (const std::string& text)
{
    const auto colon = text.find (':');

    if (colon == std::string::npos || colon + 1 == text.size())
        return std::nullopt;

    const auto portHex = text.substr (colon + 1);
    char* end = nullptr;
    const auto port = std::strtol (portHex.c_str(), &end, 16);
    const auto address = addressBytes (text.substr (0, colon));

    if (*end != 0 || ! address)
        return std::nullopt;

    return ConnectionEnd { *address, static_cast<int> (port) };
}

// What one row of a socket table says about a socket.
struct Row
{
    ConnectionEnd local, remote;
    std::string state;
    uid_t uid = 0;
};

// sl, local address:port, remote address:port, state, tx:rx queues, timer, retransmits, uid, ...
std::optional<Row> parseRow (const std::string& text)
{
    std::istringstream fields (text);
    std::string slot, local, remote, queues, timer, retransmits;
    Row row;
    unsigned long uid = 0;

    if (! (fields >> slot >> local >> remote >> row.state >> queues >> timer >> retransmits >> uid))
        return std::nullopt;

    const auto localEnd = parseEnd (local);
    const auto remoteEnd = parseEnd (remote);

    if (! localEnd || ! remoteEnd)
        return std::nullopt;

    row.local = *localEnd;
    row.remote = *remoteEnd;
    row.uid = static_cast<uid_t> (uid);
    return row;
}

std::optional<ConnectionEnd> endOf (const sockaddr_storage& address)
{
    if (address.ss_family == AF_INET)
    {
        const auto& ipv4 = reinterpret_cast<const sockaddr_in&> (address);
        return ConnectionEnd { mappedAddress (reinterpret_cast<const std::uint8_t*> (&ipv4.sin_addr)), ntohs (ipv4.sin_port) };
    }

    if (address.ss_family == AF_INET6)
    {
        const auto& ipv6 = reinterpret_cast<const sockaddr_in6&> (address);
        ConnectionEnd end;
        std::memcpy (end.address.data(), &ipv6.sin6_addr, 16);
        end.port = ntohs (ipv6.sin6_port);
        return end;
    }

    return std::nullopt;
}

// This socket's own end (`getsockname`) or its peer's (`getpeername`).
template <typename Query>
std::optional<ConnectionEnd> endFrom (int socketHandle, Query query)
{
    sockaddr_storage address {};
    socklen_t size = sizeof (address);

    if (query (socketHandle, reinterpret_cast<sockaddr*> (&address), &size) != 0)
        return std::nullopt;

    return endOf (address);
}

PeerOwner peerOwnerInTable (const char* path, const ConnectionEnd& near, const ConnectionEnd& far, uid_t user)
{
    std::ifstream table (path);
    return peerOwnerInSocketTable (table, near, far, user);
}

PeerOwner peerOwnerInTables (const ConnectionEnd& near, const ConnectionEnd& far, uid_t user)
{
    const auto v4 = peerOwnerInTable ("/proc/net/tcp", near, far, user);

    // A socket is in one table only: the IPv6 one is read only when the IPv4
    // one does not hold the peer (a listener bound to :: took the connection).
    return v4 != PeerOwner::none ? v4 : peerOwnerInTable ("/proc/net/tcp6", near, far, user);
}

//==============================================================================
// The kernel's own answer, over NETLINK_SOCK_DIAG

bool isMapped (const ConnectionEnd& end)
{
    static const std::uint8_t prefix[12] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff };
    return std::memcmp (end.address.data(), prefix, sizeof (prefix)) == 0;
}

struct DiagnosticsQuery
{
    nlmsghdr header;
    inet_diag_req_v2 request;
};

// The exact lookup (no dump) of the TCP socket whose local end is `far` and
// whose remote end is `near`. An IPv4 connection is asked for as AF_INET: the
// kernel then also finds a socket of a listener bound to ::, whose ends are
// the same addresses mapped into IPv6.
DiagnosticsQuery diagnosticsQuery (const ConnectionEnd& near, const ConnectionEnd& far)
{
    DiagnosticsQuery query {};
    query.header.nlmsg_len = sizeof (query);
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST;
    query.header.nlmsg_seq = 1;

    auto& request = query.request;
    const auto ipv4 = isMapped (near);
    request.sdiag_family = ipv4 ? AF_INET : AF_INET6;
    request.sdiag_protocol = IPPROTO_TCP;
    request.idiag_states = ~0u;
    request.id.idiag_sport = htons (static_cast<std::uint16_t> (far.port));
    request.id.idiag_dport = htons (static_cast<std::uint16_t> (near.port));
    std::memcpy (request.id.idiag_src, far.address.data() + (ipv4 ? 12 : 0), ipv4 ? 4 : 16);
    std::memcpy (request.id.idiag_dst, near.address.data() + (ipv4 ? 12 : 0), ipv4 ? 4 : 16);
    request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return query;
}

ConnectionEnd diagnosticsEnd (int family, const __be32* address, __be16 port)
{
    ConnectionEnd end;
    end.address = family == AF_INET ? mappedAddress (reinterpret_cast<const std::uint8_t*> (address))
                                    : std::array<std::uint8_t, 16> {};

    if (family == AF_INET6)
        std::memcpy (end.address.data(), address, 16);

    end.port = ntohs (port);
    return end;
}

// The verdict of one socket the kernel described, or none for no verdict.
std::optional<PeerOwner> verdictOf (const inet_diag_msg& socket, const ConnectionEnd& near, const ConnectionEnd& far, uid_t user)
{
    const auto family = static_cast<int> (socket.idiag_family);
    const auto named = diagnosticsEnd (family, socket.id.idiag_src, socket.id.idiag_sport) == far
                    && diagnosticsEnd (family, socket.id.idiag_dst, socket.id.idiag_dport) == near;

    // Without this very connection the kernel answers with the port's listener.
    if (! named || (family != AF_INET && family != AF_INET6))
        return std::nullopt;

    if (socket.idiag_state == TCP_TIME_WAIT)
        return PeerOwner::none;

    // A connection not yet accepted is described without its listener's owner.
    if (socket.idiag_state == TCP_SYN_RECV)
        return std::nullopt;

    return socket.idiag_uid == user ? PeerOwner::ours : PeerOwner::anotherUser;
}

// The kernel answers within the send; the wait is only a guard.
ssize_t receiveAnswer (int handle, char* buffer, size_t size)
{
    const auto received = retryOnInterrupt ([&] { return ::recv (handle, buffer, size, MSG_DONTWAIT); });

    if (received >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
        return received;

    pollfd ready { handle, POLLIN, 0 };

    if (retryOnInterrupt ([&] { return ::poll (&ready, 1, 1000); }) != 1)
        return -1;

    return retryOnInterrupt ([&] { return ::recv (handle, buffer, size, MSG_DONTWAIT); });
}

// No value when the kernel gave no verdict: netlink refused, an error (no
// such socket among them), or a socket without its owner.
std::optional<PeerOwner> peerOwnerFromKernel (const ConnectionEnd& near, const ConnectionEnd& far, uid_t user)
{
    if (isMapped (near) != isMapped (far))
        return std::nullopt;

    const FileDescriptor diagnostics (::socket (AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));

    if (! diagnostics.isOpen())
        return std::nullopt;

    const auto query = diagnosticsQuery (near, far);
    sockaddr_nl kernel {};
    kernel.nl_family = AF_NETLINK;

    if (retryOnInterrupt ([&] { return ::sendto (diagnostics.get(), &query, sizeof (query), 0,
                                                 reinterpret_cast<const sockaddr*> (&kernel), sizeof (kernel)); })
        != static_cast<ssize_t> (sizeof (query)))
        return std::nullopt;

    alignas (nlmsghdr) char answer[8192];
    auto remaining = static_cast<int> (receiveAnswer (diagnostics.get(), answer, sizeof (answer)));

    for (auto* message = reinterpret_cast<const nlmsghdr*> (answer); NLMSG_OK (message, remaining);
         message = NLMSG_NEXT (message, remaining))
    {
        if (message->nlmsg_type == SOCK_DIAG_BY_FAMILY && message->nlmsg_len >= NLMSG_LENGTH (sizeof (inet_diag_msg)))
            return verdictOf (*static_cast<const inet_diag_msg*> (NLMSG_DATA (message)), near, far, user);
    }

    return std::nullopt;
}
} // namespace

PeerOwner peerOwnerInSocketTable (std::istream& table, const ConnectionEnd& near, const ConnectionEnd& far, uid_t user)
{
    std::string text;
    std::getline (table, text); // the header

    while (std::getline (table, text))
    {
        const auto row = parseRow (text);

        if (! row || row->state == timeWaitState || ! (row->local == far && row->remote == near))
            continue;

        return row->uid == user ? PeerOwner::ours : PeerOwner::anotherUser;
    }

    return PeerOwner::none;
}

PeerOwner peerOwner (const ConnectionEnd& near, const ConnectionEnd& far, uid_t user, PeerLookup lookup)
{
    if (lookup == PeerLookup::tablesOnly)
        return peerOwnerInTables (near, far, user);

    if (const auto verdict = peerOwnerFromKernel (near, far, user))
        return *verdict;

    return lookup == PeerLookup::kernelOnly ? PeerOwner::none : peerOwnerInTables (near, far, user);
}

PeerOwner connectionPeerOwner (int socketHandle, PeerLookup lookup)
{
    const auto near = endFrom (socketHandle, ::getsockname);
    const auto far = endFrom (socketHandle, ::getpeername);

    if (! near || ! far)
        return PeerOwner::none;

    return peerOwner (*near, *far, ::geteuid(), lookup);
}

} // namespace kelvo::assistant

// Whose socket is at the far end of a connection, as the kernel answers for
// that one socket over NETLINK_SOCK_DIAG, whatever number of sockets the
// machine has.
#include "PeerLookups.h"
#include "SystemCalls.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>

namespace kelvo::assistant
{
namespace
{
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
} // namespace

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

} // namespace kelvo::assistant

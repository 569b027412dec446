/*
 * Finds who owns the socket at the far end of a connected TCP socket. Both ends are read with
 * getsockname and getpeername and turned into 16-byte addresses with ports, IPv4 as
 * ::ffff:a.b.c.d. They go, with the effective user, to peerOwner, which asks the kernel, the
 * socket tables, or the kernel and then the tables, as the lookup chooses.
 */
#include "ConnectionPeer.h"
#include "PeerLookups.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>

namespace kelvo::assistant
{
namespace
{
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
        // ntohs turns the network-order port into a number, so bytes 0x1F 0x90 give 8080.
        end.port = ntohs (ipv6.sin6_port);
        return end;
    }

    // Any other family has no address to compare.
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
} // namespace

std::array<std::uint8_t, 16> mappedAddress (const std::uint8_t* ipv4)
{
    std::array<std::uint8_t, 16> address {};
    // Bytes 0 to 9 stay zero, giving ::ffff: before the four IPv4 bytes.
    address[10] = 0xff;
    address[11] = 0xff;
    std::memcpy (address.data() + 12, ipv4, 4);
    return address;
}

PeerOwner peerOwner (const ConnectionEnd& near, const ConnectionEnd& far, uid_t user, PeerLookup lookup)
{
    if (lookup == PeerLookup::tablesOnly)
        return peerOwnerInTables (near, far, user);

    if (const auto verdict = peerOwnerFromKernel (near, far, user))
        return *verdict;

    // With kernelThenTables, the tables are read only when the kernel gave no verdict.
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

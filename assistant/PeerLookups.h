#pragma once

// What ConnectionPeer.cpp's two ways of finding a socket's owner share: the
// kernel's own answer (SocketDiagnostics.cpp) and the socket tables
// (SocketTables.cpp). Not for use outside them.

#include "ConnectionPeer.h"

#include <optional>

namespace kelvo::assistant
{

/** An IPv4 address's four bytes (network order) as the IPv6 address ::ffff:a.b.c.d. */
std::array<std::uint8_t, 16> mappedAddress (const std::uint8_t* ipv4);

/** The kernel's verdict on the socket whose local end is `far` and whose
    remote end is `near`, asked for over NETLINK_SOCK_DIAG by both ends: no
    value when it gave none (netlink refused, an error, no such socket among
    them, or a socket described without its owner, as one not yet accepted). */
std::optional<PeerOwner> peerOwnerFromKernel (const ConnectionEnd& near, const ConnectionEnd& far, uid_t user);

/** The verdict of /proc/net/tcp, or when it holds no such row, of
    /proc/net/tcp6 (peerOwnerInSocketTable). */
PeerOwner peerOwnerInTables (const ConnectionEnd& near, const ConnectionEnd& far, uid_t user);

} // namespace kelvo::assistant

#pragma once

// Whose socket is at the other end of a loopback connection. KelvoMCP hands its
// access token only to a socket of its own user: after Kelvo ends without
// taking its endpoint file away, any other user of the machine could bind the
// port it names, and a listener can change hands at any moment, so what is
// judged is the socket that took this very connection.

#include <array>
#include <cstdint>
#include <istream>

#include <sys/types.h>

namespace kelvo::assistant
{

/** Who holds the socket at the far end of a connection. */
enum class PeerOwner
{
    ours,        // a socket of the given user
    anotherUser, // a socket of someone else
    none         // no such socket in the table
};

/** One end of a TCP connection: its address as IPv6 bytes in network order
    (an IPv4 address a.b.c.d as ::ffff:a.b.c.d) and its port. */
struct ConnectionEnd
{
    std::array<std::uint8_t, 16> address {};
    int port = 0;

    bool operator== (const ConnectionEnd& other) const { return address == other.address && port == other.port; }
};

/** The verdict of one Linux socket table (the text of /proc/net/tcp or
    /proc/net/tcp6, header line first) on the socket at `far`'s end of the
    connection between `near` and `far`: the row whose local end is `far` and
    whose remote end is `near`, comparing IPv4 rows as ::ffff:a.b.c.d. ours
    when that row's uid is `user`, anotherUser when it is anyone else's, none
    when the table holds no such row. Addresses are read as the kernel writes
    them, each 32-bit word in this machine's byte order. A row in TIME_WAIT
    (06), a connection that has ended and whose row names no owner, is
    skipped, and so are rows that do not parse. */
PeerOwner peerOwnerInSocketTable (std::istream& table, const ConnectionEnd& near, const ConnectionEnd& far, uid_t user);

/** Where the owner of the socket at the far end of a connection is looked up. */
enum class PeerLookup
{
    kernelThenTables, // the kernel's answer for that one socket, the tables when it gives none
    kernelOnly,       // only the kernel's answer (NETLINK_SOCK_DIAG): none when it gives none
    tablesOnly        // only /proc/net/tcp and /proc/net/tcp6, read until the row turns up
};

/** The verdict on the socket at `far`'s end of the connection between `near`
    and `far` (the socket whose local end is `far` and whose remote end is
    `near`), as for peerOwnerInSocketTable, found by `lookup`:
    - The kernel is asked over NETLINK_SOCK_DIAG for exactly the socket with
      those two ends (inet_diag_req_v2 naming both), which costs the same
      whatever number of sockets the machine has. Its answer counts only when
      it names that very socket (the kernel may offer the port's listener
      instead) and its owner: a connection still being accepted (SYN_RECV)
      comes without one. A connection that has ended (TIME_WAIT) is none.
    - The tables are /proc/net/tcp, then /proc/net/tcp6 when the first holds
      no such row (a socket bound to :: takes IPv4 connections too).
    kernelThenTables reads the tables only when the kernel gave no verdict
    other than none: netlink refused (a sandbox may forbid it), no such socket
    (which a kernel without TCP diagnostics also answers), or no owner. */
PeerOwner peerOwner (const ConnectionEnd& near, const ConnectionEnd& far, uid_t user, PeerLookup lookup);

/** Whose socket is at the far end of the connected TCP socket `socketHandle`,
    compared with this process's effective user: peerOwner of its two ends.
    For a connection accepted by a listener, that is the accepted socket, which
    belongs to whoever made the listener. none when the socket's two ends
    can't be had or no socket with them is found. */
PeerOwner connectionPeerOwner (int socketHandle, PeerLookup lookup = PeerLookup::kernelThenTables);

} // namespace kelvo::assistant

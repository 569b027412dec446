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

/** Whose socket is at the far end of the connected TCP socket `socketHandle`,
    compared with this process's effective user: the verdict of /proc/net/tcp,
    or when that table holds no such row, of /proc/net/tcp6 (a socket bound to
    :: takes IPv4 connections too). For a connection accepted by a listener,
    that is the accepted socket, which belongs to whoever made the listener.
    none when the socket's two ends can't be had or neither table has the row. */
PeerOwner connectionPeerOwner (int socketHandle);

} // namespace kelvo::assistant

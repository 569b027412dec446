#pragma once

// Whose socket listens on a loopback port. KelvoMCP hands its access token only
// to a listener of its own user: after Kelvo ends without taking its endpoint
// file away, any other user of the machine could bind the port it names.

#include <istream>

#include <sys/types.h>

namespace kelvo::assistant
{

/** Who holds the socket that takes connections to 127.0.0.1 at a port. */
enum class ListenerOwner
{
    ours,        // only sockets of the given user
    anotherUser, // at least one socket of someone else
    none         // no such socket in the table
};

/** The verdict of one Linux socket table (the text of /proc/net/tcp or
    /proc/net/tcp6, header line first) on the listeners that a connection to
    127.0.0.1:`port` can reach: the rows in state LISTEN (0A) bound to
    127.0.0.1 or 0.0.0.0, or to ::, ::ffff:127.0.0.1 or ::ffff:0.0.0.0, at
    that port. Addresses are read as the kernel writes them, each 32-bit word
    in this machine's byte order. A row owned by anyone but `user` makes the
    answer anotherUser; rows that do not parse are skipped. The kernel lists
    every listening socket before any other, so reading stops at the first
    row in another state. */
ListenerOwner ownerInSocketTable (std::istream& table, int port, uid_t user);

/** Whose socket takes connections to 127.0.0.1:`port`, compared with this
    process's effective user: the verdict of /proc/net/tcp, or when that table
    has no such listener, of /proc/net/tcp6 (a socket bound to :: or
    ::ffff:127.0.0.1). none when neither can be read or holds one. */
ListenerOwner loopbackListenerOwner (int port);

} // namespace kelvo::assistant

// Whose socket is at the far end of a connection, from the socket tables
// the kernel writes as text (/proc/net/tcp and tcp6): the fallback where it
// can't be asked for the one socket.
#include "PeerLookups.h"

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace kelvo::assistant
{
namespace
{
const char* const timeWaitState = "06";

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

PeerOwner peerOwnerInTable (const char* path, const ConnectionEnd& near, const ConnectionEnd& far, uid_t user)
{
    std::ifstream table (path);
    return peerOwnerInSocketTable (table, near, far, user);
}
} // namespace

PeerOwner peerOwnerInTables (const ConnectionEnd& near, const ConnectionEnd& far, uid_t user)
{
    const auto v4 = peerOwnerInTable ("/proc/net/tcp", near, far, user);

    // A socket is in one table only: the IPv6 one is read only when the IPv4
    // one does not hold the peer (a listener bound to :: took the connection).
    return v4 != PeerOwner::none ? v4 : peerOwnerInTable ("/proc/net/tcp6", near, far, user);
}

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

} // namespace kelvo::assistant

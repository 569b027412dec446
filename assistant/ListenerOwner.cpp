#include "ListenerOwner.h"

#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

namespace kelvo::assistant
{
namespace
{
using Bytes = std::vector<std::uint8_t>;

const char* const listenState = "0A";

// The kernel prints an address as 32-bit words in hex, each as the machine
// holds it in memory; copying each word back into memory gives the address's
// bytes in network order on any machine.
std::optional<Bytes> addressBytes (const std::string& hex)
{
    if (hex.size() != 8 && hex.size() != 32)
        return std::nullopt;

    Bytes bytes;

    for (size_t at = 0; at < hex.size(); at += 8)
    {
        const auto word = hex.substr (at, 8);
        char* end = nullptr;
        const auto value = static_cast<std::uint32_t> (std::strtoul (word.c_str(), &end, 16));

        if (end != word.c_str() + 8)
            return std::nullopt;

        std::uint8_t inMemory[4];
        std::memcpy (inMemory, &value, 4);
        bytes.insert (bytes.end(), inMemory, inMemory + 4);
    }

    return bytes;
}

// The addresses whose listener takes a connection made to 127.0.0.1.
bool reachesLoopback (const Bytes& address)
{
    static const std::array<Bytes, 5> reaching {
        Bytes { 127, 0, 0, 1 },
        Bytes { 0, 0, 0, 0 },
        Bytes (16, 0),
        Bytes { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1 },
        Bytes { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0 },
    };

    for (const auto& candidate : reaching)
        if (address == candidate)
            return true;

    return false;
}

// What one row of a socket table says about the socket's local end.
struct Row
{
    std::string state;
    int port = 0;
    Bytes address;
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

    const auto colon = local.find (':');

    if (colon == std::string::npos || colon + 1 == local.size())
        return std::nullopt;

    const auto portHex = local.substr (colon + 1);
    char* end = nullptr;
    row.port = static_cast<int> (std::strtol (portHex.c_str(), &end, 16));
    const auto address = addressBytes (local.substr (0, colon));

    if (*end != 0 || ! address)
        return std::nullopt;

    row.address = *address;
    row.uid = static_cast<uid_t> (uid);
    return row;
}
} // namespace

ListenerOwner ownerInSocketTable (std::istream& table, int port, uid_t user)
{
    std::string text;
    std::getline (table, text); // the header
    auto verdict = ListenerOwner::none;

    while (std::getline (table, text))
    {
        const auto row = parseRow (text);

        if (! row)
            continue;

        // Listeners come first; the rest of the table (a row for every recent
        // connection, thousands after a busy minute) is not worth reading.
        if (row->state != listenState)
            break;

        if (row->port != port || ! reachesLoopback (row->address))
            continue;

        if (row->uid != user)
            return ListenerOwner::anotherUser;

        verdict = ListenerOwner::ours;
    }

    return verdict;
}

ListenerOwner loopbackListenerOwner (int port)
{
    const auto user = ::geteuid();
    std::ifstream v4Table ("/proc/net/tcp");
    const auto v4 = ownerInSocketTable (v4Table, port, user);

    // While an IPv4 socket listens there, no IPv6 socket can take connections
    // to 127.0.0.1 at that port (binding it would clash). The IPv6 table is
    // worth reading only otherwise: finding its few listeners means walking
    // every IPv4 connection of the last minute too.
    if (v4 != ListenerOwner::none)
        return v4;

    std::ifstream v6Table ("/proc/net/tcp6");
    return ownerInSocketTable (v6Table, port, user);
}

} // namespace kelvo::assistant

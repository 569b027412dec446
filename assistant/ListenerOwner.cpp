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

// The owner of a row that is a listener reaching 127.0.0.1:port; nothing for any other row.
std::optional<uid_t> listenerUid (const std::string& row, int port)
{
    // sl, local address:port, remote address:port, state, tx:rx queues, timer, retransmits, uid
    std::istringstream fields (row);
    std::string slot, local, remote, state, queues, timer, retransmits;
    unsigned long uid = 0;

    if (! (fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid) || state != listenState)
        return std::nullopt;

    const auto colon = local.find (':');

    if (colon == std::string::npos)
        return std::nullopt;

    const auto portHex = local.substr (colon + 1);
    char* end = nullptr;
    const auto rowPort = std::strtol (portHex.c_str(), &end, 16);
    const auto address = addressBytes (local.substr (0, colon));

    if (portHex.empty() || *end != 0 || rowPort != port || ! address || ! reachesLoopback (*address))
        return std::nullopt;

    return static_cast<uid_t> (uid);
}

std::string contentOf (const char* path)
{
    std::ifstream in (path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}
} // namespace

ListenerOwner ownerInSocketTable (const std::string& table, int port, uid_t user)
{
    std::istringstream rows (table);
    std::string row;
    auto verdict = ListenerOwner::none;

    while (std::getline (rows, row))
    {
        const auto uid = listenerUid (row, port);

        if (uid && *uid != user)
            return ListenerOwner::anotherUser;

        if (uid)
            verdict = ListenerOwner::ours;
    }

    return verdict;
}

ListenerOwner loopbackListenerOwner (int port)
{
    const auto user = ::geteuid();
    const auto v4 = ownerInSocketTable (contentOf ("/proc/net/tcp"), port, user);
    const auto v6 = ownerInSocketTable (contentOf ("/proc/net/tcp6"), port, user);

    if (v4 == ListenerOwner::anotherUser || v6 == ListenerOwner::anotherUser)
        return ListenerOwner::anotherUser;

    return (v4 == ListenerOwner::ours || v6 == ListenerOwner::ours) ? ListenerOwner::ours : ListenerOwner::none;
}

} // namespace kelvo::assistant

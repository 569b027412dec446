// Whose socket listens on a loopback port, from the kernel's socket tables.

#include "ListenerOwner.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>

using namespace kelvo::assistant;

namespace
{
// Rows as this (little-endian) machine's kernel writes them: each 32-bit word
// of an address in memory order, the port in plain hex. Port 8080 is 1F90.
const std::string header4 = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
const std::string header6 = "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

std::string row4 (const std::string& local, const std::string& state, int uid)
{
    return "   0: " + local + " 00000000:0000 " + state + " 00000000:00000000 00:00000000 00000000  "
         + std::to_string (uid) + "        0 4242 1 0000000000000000 100 0 0 10 0\n";
}

std::string row6 (const std::string& local, const std::string& state, int uid)
{
    return "   0: " + local + " 00000000000000000000000000000000:0000 " + state
         + " 00000000:00000000 00:00000000 00000000  " + std::to_string (uid) + "        0 4243 1 0000000000000000 100 0 0 10 0\n";
}

TEST (ListenerOwner, socketTableVerdicts)
{
    constexpr uid_t me = 1000;
    const auto O = ListenerOwner::ours;
    const auto A = ListenerOwner::anotherUser;
    const auto N = ListenerOwner::none;

    struct Case { const char* name; std::string table; ListenerOwner verdict; };
    const std::vector<Case> cases {
        { "127.0.0.1, ours", header4 + row4 ("0100007F:1F90", "0A", 1000), O },
        { "127.0.0.1, another user's", header4 + row4 ("0100007F:1F90", "0A", 65534), A },
        { "0.0.0.0, another user's", header4 + row4 ("00000000:1F90", "0A", 0), A },
        { "another port", header4 + row4 ("0100007F:1F91", "0A", 65534), N },
        { "another address (127.0.0.2)", header4 + row4 ("0200007F:1F90", "0A", 65534), N },
        { "an established connection, not a listener", header4 + row4 ("0100007F:1F90", "01", 65534), N },
        { "ours among others' rows that do not count",
          header4 + row4 ("0100007F:0050", "0A", 65534) + row4 ("0100007F:1F90", "0A", 1000) + row4 ("0100007F:1F90", "06", 65534), O },
        { "listeners come first: nothing after a connection's row is read",
          header4 + row4 ("0100007F:1F90", "06", 1000) + row4 ("0100007F:1F90", "0A", 65534), N },
        { "ours and another user's (SO_REUSEPORT): another user's wins",
          header4 + row4 ("0100007F:1F90", "0A", 1000) + row4 ("00000000:1F90", "0A", 65534), A },
        { "::, another user's", header6 + row6 ("00000000000000000000000000000000:1F90", "0A", 65534), A },
        { "::ffff:127.0.0.1, another user's", header6 + row6 ("0000000000000000FFFF00000100007F:1F90", "0A", 65534), A },
        { "::ffff:127.0.0.1, ours", header6 + row6 ("0000000000000000FFFF00000100007F:1F90", "0A", 1000), O },
        { "::1 cannot take a connection to 127.0.0.1", header6 + row6 ("00000000000000000000000001000000:1F90", "0A", 65534), N },
        { "header only", header4, N },
        { "empty", "", N },
        { "rows cut short or garbled", header4 + "   0: 0100007F:1F90 00000000:0000 0A\n"
                                       "   1: 0100007F 00000000:0000 0A 00000000:00000000 00:00000000 00000000  65534\n"
                                       "   2: 0100XX7F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  65534\n"
                                       "   3: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  uid\n", N },
    };

    for (const auto& c : cases)
    {
        std::istringstream table (c.table);
        EXPECT_EQ (ownerInSocketTable (table, 8080, me), c.verdict) << c.name;
    }
}

// The live tables, through a listener of this process and a port nobody listens on.
TEST (ListenerOwner, readsTheKernelsOwnTables)
{
    juce::StreamingSocket listener;
    ASSERT_TRUE (listener.createListener (0, "127.0.0.1"));
    EXPECT_EQ (loopbackListenerOwner (listener.getBoundPort()), ListenerOwner::ours);

    juce::StreamingSocket closed;
    ASSERT_TRUE (closed.createListener (0, "127.0.0.1"));
    const auto freedPort = closed.getBoundPort();
    closed.close();
    EXPECT_EQ (loopbackListenerOwner (freedPort), ListenerOwner::none);
}

} // namespace

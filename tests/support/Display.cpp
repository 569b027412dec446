#include "Display.h"

#include <cstdlib>

namespace kelvo::test
{

void PrivateDisplay::SetUp()
{
    // Xvfb writes the display number to its standard output once it accepts clients.
    server = std::make_unique<Child> (Command ({ "timeout", "120", "Xvfb", "-displayfd", "1", "-nolisten", "tcp",
                                                 "-screen", "0", "1024x768x24" }),
                                      Child::Streams::pipes);
    const juce::String display (server->readLine (20000));

    ASSERT_TRUE (display.isNotEmpty() && display.containsOnly ("0123456789")) << "could not start Xvfb";
    ::setenv ("DISPLAY", (":" + display).toRawUTF8(), 1);
}

void PrivateDisplay::TearDown()
{
    server.reset(); // `timeout` passes SIGTERM on to the server
}

} // namespace kelvo::test

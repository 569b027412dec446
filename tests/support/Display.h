#pragma once

#include "Process.h"

#include <gtest/gtest.h>

#include <memory>

namespace kelvo::test
{

// A private X server (Xvfb, 1024 x 768, no TCP) for a whole test program, on a
// display number that Xvfb picks itself; DISPLAY points at it from SetUp on.
// The server ends with the program, and after two minutes in any case.
// A test program that wants one registers it:
//     ::testing::AddGlobalTestEnvironment (new kelvo::test::PrivateDisplay());
class PrivateDisplay : public ::testing::Environment
{
public:
    void SetUp() override;
    void TearDown() override;

private:
    std::unique_ptr<Child> server;
};

} // namespace kelvo::test

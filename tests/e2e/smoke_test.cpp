/*
 * Runs the built binary with --version and checks its exact one-line output.
 */
#include "support/e2e.hpp"

#include <gtest/gtest.h>

using ovik::test::Sandbox;

TEST(Smoke, VersionPrintsNameAndVersion)
{
    Sandbox sb;
    auto r = sb.run({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "ovik 0.1.6\n");
}

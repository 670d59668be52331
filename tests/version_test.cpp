// SPDX-License-Identifier: MIT
// The release a host reads at run time against the one its headers name.
#include <gtest/gtest.h>

#include <string>

#include "serverlib.h"

TEST(Version, LoadedLibraryNamesTheReleaseOfItsHeaders) {
    const std::string composed = std::to_string(SERVERLIB_VERSION_MAJOR) + "." +
                                 std::to_string(SERVERLIB_VERSION_MINOR) + "." +
                                 std::to_string(SERVERLIB_VERSION_PATCH);
    EXPECT_EQ(composed, SERVERLIB_VERSION_STRING);
    ASSERT_NE(serverlib_version(), nullptr);
    EXPECT_EQ(std::string(serverlib_version()), SERVERLIB_VERSION_STRING);
}

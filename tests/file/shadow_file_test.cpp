// The shadow file goes through the platform layer for every call, so that a full device or a
// failing read reaches it the way it reaches the table files.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "engine/base/platform.h"
#include "engine/base/platform_test_util.h"
#include "engine/file/shadow_file.h"

namespace tabula {
namespace {

TEST(ShadowFileTest, EveryCallGoesThroughThePlatformAndItsFailuresAreReported) {
  TInstrumentedPlatform platform;
  TScopedPlatform installed(&platform);
  const std::vector<std::uint8_t> units = {1, 2, 3, 4, 5, 6, 7, 8};
  {
    TShadowFile shadow(4);
    ASSERT_TRUE(shadow.Write(3, 2, units.data()));  // units 3 and 4, at offset 12
    EXPECT_EQ(platform.Count(TInstrumentedPlatform::kOpen), 1u);
    EXPECT_EQ(platform.Count(TInstrumentedPlatform::kTempDirectory), 1u);
    EXPECT_EQ(platform.BytesWritten(), 8u);
    std::vector<std::uint8_t> back(8);
    ASSERT_TRUE(shadow.Read(3, 2, back.data()));
    EXPECT_EQ(back, units);
    EXPECT_TRUE(shadow.Holds(4));
    EXPECT_FALSE(shadow.Holds(5));

    // A failing read or write is a failure of the shadow, not of the process.
    platform.FailReadAt(1);
    EXPECT_FALSE(shadow.Read(3, 2, back.data()));
    platform.FailWriteAt(1);
    EXPECT_FALSE(shadow.Write(5, 1, units.data()));
    EXPECT_FALSE(shadow.Holds(5));
    shadow.Clear();
    EXPECT_EQ(platform.Count(TInstrumentedPlatform::kTruncate), 1u);
  }
  EXPECT_EQ(platform.Count(TInstrumentedPlatform::kClose), 1u);

  // A temporary directory that cannot be opened: nothing is written, nothing held.
  platform.FailOpen("/", EACCES);
  TShadowFile shadow(4);
  EXPECT_FALSE(shadow.Write(0, 1, units.data()));
  EXPECT_TRUE(shadow.Empty());
}

}  // namespace
}  // namespace tabula

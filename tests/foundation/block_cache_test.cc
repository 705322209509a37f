// Block cache: reuse by kind and exact size, the bounds on what is kept, the
// final release, and allocation failure.
#include "foundation/block_cache.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "platform/platform.h"

namespace kobu {
namespace {

int gAllocations = 0;
std::set<void *> gReleased;
bool gFail = false;
void *CountingAllocate(size_t n) {
    if (gFail) return nullptr;
    ++gAllocations;
    return kDefaultPlatform.allocate(n);
}
void RecordingRelease(void *p) {
    gReleased.insert(p);
    kDefaultPlatform.release(p);
}

class BlockCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        ReleaseCachedBlocks();
        gPlatform.allocate = CountingAllocate;
        gPlatform.release = RecordingRelease;
    }
    void TearDown() override {
        ReleaseCachedBlocks();
        gPlatform = kDefaultPlatform;
    }
};

TEST_F(BlockCacheTest, GivenBlocksServeLaterTakesOfTheirKindAndSizeOnly) {
    void *small = TakeBlock(kHostBufferBlocks, 24);
    void *large = TakeBlock(kHostBufferBlocks, 1040);
    ASSERT_NE(small, nullptr);
    ASSERT_NE(large, nullptr);
    EXPECT_EQ(gAllocations, 2);
    GiveBlock(kHostBufferBlocks, small, 24);
    GiveBlock(kHostBufferBlocks, large, 1040);
    GiveBlock(kHostBufferBlocks, nullptr, 24);
    EXPECT_EQ(CachedBlockCount(kHostBufferBlocks), 2u);
    EXPECT_TRUE(gReleased.empty());
    // Another size or another kind is a new block; the kept ones are found by size.
    void *other = TakeBlock(kHostBufferBlocks, 40);
    void *entry = TakeBlock(kRequestBlocks, 24);
    EXPECT_EQ(gAllocations, 4);
    EXPECT_EQ(TakeBlock(kHostBufferBlocks, 24), small);
    EXPECT_EQ(TakeBlock(kHostBufferBlocks, 1040), large);
    EXPECT_EQ(gAllocations, 4);
    EXPECT_EQ(CachedBlockCount(kHostBufferBlocks), 0u);
    for (void *block : {small, large, other, entry}) Release(block);  // plain blocks: Release frees them
}

TEST_F(BlockCacheTest, KeepsABoundedNumberPerKindAndReleasesTheRestAndAllAtTheEnd) {
    std::vector<void *> requests, buffers;
    for (uint32_t i = 0; i <= kBlockCacheDepth; i++) requests.push_back(TakeBlock(kRequestBlocks, 16));
    for (uint32_t i = 0; i < 3; i++) buffers.push_back(TakeBlock(kHostBufferBlocks, 1072));
    for (void *block : requests) GiveBlock(kRequestBlocks, block, 16);
    for (void *block : buffers) GiveBlock(kHostBufferBlocks, block, 1072);  // not crowded out by the requests
    EXPECT_EQ(CachedBlockCount(kRequestBlocks), kBlockCacheDepth);
    EXPECT_EQ(CachedBlockCount(kHostBufferBlocks), 3u);
    EXPECT_EQ(gReleased, std::set<void *>{requests.back()});
    // A block too large to keep is released at once.
    void *huge = TakeBlock(kHostBufferBlocks, kLargestCachedBlock + 1);
    GiveBlock(kHostBufferBlocks, huge, kLargestCachedBlock + 1);
    EXPECT_EQ(gReleased.count(huge), 1u);
    EXPECT_EQ(CachedBlockCount(kHostBufferBlocks), 3u);

    ReleaseCachedBlocks();
    EXPECT_EQ(CachedBlockCount(kRequestBlocks), 0u);
    EXPECT_EQ(CachedBlockCount(kHostBufferBlocks), 0u);
    std::set<void *> all(requests.begin(), requests.end());
    all.insert(buffers.begin(), buffers.end());
    all.insert(huge);
    EXPECT_EQ(gReleased, all);
}

TEST_F(BlockCacheTest, ATakeThatFindsNothingAndCannotAllocateGivesNull) {
    void *kept = TakeBlock(kRequestBlocks, 32);
    GiveBlock(kRequestBlocks, kept, 32);
    gFail = true;
    EXPECT_EQ(TakeBlock(kRequestBlocks, 48), nullptr);
    EXPECT_EQ(TakeBlock(kRequestBlocks, 32), kept);  // a kept block needs no allocation
    gFail = false;
    Release(kept);
}

}  // namespace
}  // namespace kobu

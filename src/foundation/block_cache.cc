// Block cache: per kind, a stack of freed blocks with their sizes.
#include "foundation/block_cache.h"

#include "platform/platform.h"

namespace kobu {

namespace {

struct BlockCache {
    void *blocks[kBlockCacheDepth];  // kept blocks, the last one given back on top
    size_t sizes[kBlockCacheDepth];  // their sizes
    uint32_t count;                  // blocks kept
};

BlockCache gCaches[kBlockKindCount];

}  // namespace

// Searches from the top: the block given back last is the likeliest fit.
void *TakeBlock(BlockKind kind, size_t size) {
    BlockCache &cache = gCaches[kind];
    for (uint32_t i = cache.count; i > 0; --i) {
        if (cache.sizes[i - 1] != size) continue;
        void *block = cache.blocks[i - 1];
        --cache.count;
        cache.blocks[i - 1] = cache.blocks[cache.count];
        cache.sizes[i - 1] = cache.sizes[cache.count];
        return block;
    }
    return Allocate(size);
}

void GiveBlock(BlockKind kind, void *block, size_t size) {
    if (block == nullptr) return;
    BlockCache &cache = gCaches[kind];
    if (cache.count == kBlockCacheDepth || size > kLargestCachedBlock) {
        Release(block);
        return;
    }
    cache.blocks[cache.count] = block;
    cache.sizes[cache.count] = size;
    ++cache.count;
}

void ReleaseCachedBlocks() {
    for (BlockCache &cache : gCaches) {
        while (cache.count > 0) Release(cache.blocks[--cache.count]);
    }
}

uint32_t CachedBlockCount(BlockKind kind) { return gCaches[kind].count; }

}  // namespace kobu

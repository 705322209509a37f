// Block cache: per kind, a stack of freed blocks with their sizes; the
// common cases are inline in the header.
#include "foundation/block_cache.h"

#include "platform/platform.h"

namespace kobu {

BlockCache gBlockCaches[kBlockKindCount];

// Searches the rest of the stack from the top: the block given back last is
// the likeliest fit.
void *TakeBlockSearching(BlockKind kind, size_t size) {
    BlockCache &cache = gBlockCaches[kind];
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

// The cache is full or the block too large (or null, which Release ignores).
void GiveBlockReleasing(BlockKind, void *block, size_t) { Release(block); }

void ReleaseCachedBlocks() {
    for (BlockCache &cache : gBlockCaches) {
        while (cache.count > 0) Release(cache.blocks[--cache.count]);
    }
}

uint32_t CachedBlockCount(BlockKind kind) { return gBlockCaches[kind].count; }

}  // namespace kobu

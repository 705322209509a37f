// Block cache: freed blocks of the records made and freed on every transfer
// (pending read requests, host buffers with their send entries) kept for reuse, so that
// a transfer in steady state makes no allocator call. Each kind of record has
// its own bounded cache, so that one kind piling up cannot crowd out the
// others. Blocks come only from Allocate and stay plain Allocate blocks:
// Release frees any of them. The last teardown of the server gives them back.
#ifndef KOBU_FOUNDATION_BLOCK_CACHE_H
#define KOBU_FOUNDATION_BLOCK_CACHE_H

#include <cstddef>
#include <cstdint>

namespace kobu {

enum BlockKind : uint32_t {
    kRequestBlocks,     // PendingReadRequest records
    kHostBufferBlocks,  // host buffers behind their header (size and SendEntry)
    kBlockKindCount
};

constexpr uint32_t kBlockCacheDepth = 16;      // blocks kept per kind at most
constexpr size_t kLargestCachedBlock = 65536;  // larger blocks are always released

struct BlockCache {
    void *blocks[kBlockCacheDepth];  // kept blocks, the last one given back on top
    size_t sizes[kBlockCacheDepth];  // their sizes
    uint32_t count;                  // blocks kept
};

extern BlockCache gBlockCaches[kBlockKindCount];

void *TakeBlockSearching(BlockKind kind, size_t size);
void GiveBlockReleasing(BlockKind kind, void *block, size_t size);

// A kept block of the kind of exactly size bytes, else a new one from
// Allocate; null when memory is short. The content is undefined. Inline for
// the common case, the block on top fitting.
inline void *TakeBlock(BlockKind kind, size_t size) {
    BlockCache &cache = gBlockCaches[kind];
    if (cache.count > 0 && cache.sizes[cache.count - 1] == size) return cache.blocks[--cache.count];
    return TakeBlockSearching(kind, size);
}

// Keeps block (of size bytes, from TakeBlock or Allocate) for reuse, or
// releases it when its kind's cache is full or the block is larger than
// kLargestCachedBlock. Null is ignored.
inline void GiveBlock(BlockKind kind, void *block, size_t size) {
    BlockCache &cache = gBlockCaches[kind];
    if (block != nullptr && cache.count < kBlockCacheDepth && size <= kLargestCachedBlock) {
        cache.blocks[cache.count] = block;
        cache.sizes[cache.count] = size;
        ++cache.count;
        return;
    }
    GiveBlockReleasing(kind, block, size);
}

// Releases every kept block of every kind.
void ReleaseCachedBlocks();
uint32_t CachedBlockCount(BlockKind kind);

}  // namespace kobu

#endif

// Block cache: freed blocks of the records made and freed on every transfer
// (pending read requests, send entries, host buffers) kept for reuse, so that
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
    kEntryBlocks,       // SendEntry records
    kHostBufferBlocks,  // host buffers with their size header
    kBlockKindCount
};

constexpr uint32_t kBlockCacheDepth = 16;      // blocks kept per kind at most
constexpr size_t kLargestCachedBlock = 65536;  // larger blocks are always released

// A kept block of the kind of exactly size bytes, else a new one from
// Allocate; null when memory is short. The content is undefined.
void *TakeBlock(BlockKind kind, size_t size);
// Keeps block (of size bytes, from TakeBlock or Allocate) for reuse, or
// releases it when its kind's cache is full or the block is larger than
// kLargestCachedBlock. Null is ignored.
void GiveBlock(BlockKind kind, void *block, size_t size);
// Releases every kept block of every kind.
void ReleaseCachedBlocks();
uint32_t CachedBlockCount(BlockKind kind);

}  // namespace kobu

#endif

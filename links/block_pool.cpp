#include "links/block_pool.h"

#include <sys/mman.h>

#include <cstdlib>
#include <new>

namespace {

constexpr std::size_t kChunkBytes = std::size_t{2} << 20;

std::size_t RoundedBlock(std::size_t size) {
  constexpr std::size_t kAlign = alignof(std::max_align_t);
  const std::size_t rounded = (size + kAlign - 1) / kAlign * kAlign;
  return rounded < sizeof(void*) ? sizeof(void*) : rounded;
}

}  // namespace

BlockPool::BlockPool(std::size_t blockSize) : blockSize_(RoundedBlock(blockSize)) {}

BlockPool::~BlockPool() {
  for (void* chunk : chunks_)
    std::free(chunk);
}

void* BlockPool::Allocate() {
  std::lock_guard lock(mutex_);
  if (free_ != nullptr) {
    FreeBlock* block = free_;
    free_ = block->next;
    return block;
  }
  if (unusedBlocks_ == 0) {
    void* chunk = std::aligned_alloc(kChunkBytes, kChunkBytes);
    if (chunk == nullptr) throw std::bad_alloc();
    // A request only: where the kernel has no huge page to give, it faults 4 KiB pages in.
    ::madvise(chunk, kChunkBytes, MADV_HUGEPAGE);
    chunks_.push_back(chunk);
    unused_ = static_cast<char*>(chunk);
    unusedBlocks_ = kChunkBytes / blockSize_;
  }
  void* block = unused_;
  unused_ += blockSize_;
  --unusedBlocks_;
  return block;
}

void BlockPool::Release(void* block) {
  std::lock_guard lock(mutex_);
  free_ = new (block) FreeBlock{free_};
}

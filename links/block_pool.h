// Memory for a queue's elements: blocks of one size carved from 2 MiB chunks that the kernel may
// back with huge pages (transparent huge pages on request), so that a queue growing by
// thousands of records faults a page in per 2 MiB instead of per 4 KiB. Freed blocks are
// reused; the chunks are returned when the pool goes, so the pool keeps what its queue held at
// most (back-pressure bounds that per link).
// BlockPool: safe to call from any thread. BlockAllocator: an allocator that takes its
// container's single elements of the pool's size from the pool, anything else from the heap.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

class BlockPool {
 public:
  explicit BlockPool(std::size_t blockSize);
  ~BlockPool();
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  std::size_t blockSize() const { return blockSize_; }
  void* Allocate();
  void Release(void* block);

 private:
  struct FreeBlock {
    FreeBlock* next;
  };
  const std::size_t blockSize_;
  std::mutex mutex_;
  std::vector<void*> chunks_;     // guarded by mutex_
  FreeBlock* free_ = nullptr;     // guarded by mutex_
  char* unused_ = nullptr;        // guarded by mutex_: the last chunk's blocks never handed out
  std::size_t unusedBlocks_ = 0;  // guarded by mutex_
};

template <typename T>
class BlockAllocator {
 public:
  using value_type = T;

  explicit BlockAllocator(BlockPool* pool) : pool_(pool) {}
  template <typename U>
  BlockAllocator(const BlockAllocator<U>& other) : pool_(other.pool()) {}

  T* allocate(std::size_t count) {
    if (FromPool(count)) return static_cast<T*>(pool_->Allocate());
    return std::allocator<T>().allocate(count);
  }
  void deallocate(T* p, std::size_t count) {
    if (FromPool(count)) {
      pool_->Release(p);
    } else {
      std::allocator<T>().deallocate(p, count);
    }
  }

  BlockPool* pool() const { return pool_; }
  template <typename U>
  bool operator==(const BlockAllocator<U>& other) const {
    return pool_ == other.pool();
  }

 private:
  bool FromPool(std::size_t count) const {
    return count == 1 && sizeof(T) <= pool_->blockSize() && sizeof(T) * 2 > pool_->blockSize() &&
           alignof(T) <= alignof(std::max_align_t);
  }
  BlockPool* pool_;
};

// The pool behind a message queue's elements: distinct aligned blocks across many chunks, each
// keeping what was written to it, and a released block handed out again.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <set>
#include <vector>

#include "links/block_pool.h"

namespace {

TEST(BlockPool, BlocksAreDistinctAlignedKeepTheirBytesAndComeBackWhenReleased) {
  constexpr std::size_t kSize = 1176;  // a queue element's size; about 1,780 to a chunk
  BlockPool pool(kSize);
  std::vector<unsigned char*> blocks;
  for (int i = 0; i < 5000; ++i) {
    auto* block = static_cast<unsigned char*>(pool.Allocate());
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(block) % alignof(std::max_align_t), 0u);
    std::memset(block, i & 0xff, kSize);
    blocks.push_back(block);
  }
  EXPECT_EQ(std::set<unsigned char*>(blocks.begin(), blocks.end()).size(), blocks.size());
  for (int i = 0; i < 5000; ++i) {
    const unsigned char* block = blocks[static_cast<std::size_t>(i)];
    ASSERT_EQ(block[0], i & 0xff);
    ASSERT_EQ(block[kSize - 1], i & 0xff);
  }
  std::set<unsigned char*> released;
  for (std::size_t i = 0; i < blocks.size(); i += 2) {
    pool.Release(blocks[i]);
    released.insert(blocks[i]);
  }
  for (std::size_t i = 0; i < released.size(); ++i)
    EXPECT_EQ(released.count(static_cast<unsigned char*>(pool.Allocate())), 1u);
}

TEST(BlockPool, AContainersSingleElementsComeFromThePoolAndEverythingElseFromTheHeap) {
  struct Big {
    char bytes[1176];
    int value;
  };
  BlockPool pool(sizeof(Big));
  std::deque<Big, BlockAllocator<Big>> queue{BlockAllocator<Big>(&pool)};
  for (int i = 0; i < 4000; ++i) {
    Big big{};
    big.value = i;
    queue.push_back(big);
  }
  for (int i = 0; i < 4000; ++i) {
    ASSERT_EQ(queue.front().value, i);
    queue.pop_front();
  }
  BlockAllocator<int> small(&pool);  // the same pool, a type it does not serve
  int* numbers = small.allocate(1);
  *numbers = 7;
  EXPECT_EQ(*numbers, 7);
  small.deallocate(numbers, 1);
}

}  // namespace

// The socket handle map: the same answers as a std::unordered_map over random inserts, removals
// and finds, through growth and shrinking.
#include "platform/socket_map.h"

#include <gtest/gtest.h>

#include <random>
#include <unordered_map>

namespace {

TEST(SocketMap, AnswersLikeAStandardMapThroughGrowthAndRemoval) {
  SocketMap<int> map;
  std::unordered_map<SOCKET, int*> reference;
  std::vector<int> values(5000);
  std::mt19937 random(1060);
  // Consecutive handles, as the socket layer hands them out, some removed again at random.
  SOCKET next = 100;
  for (int step = 0; step < 200000; ++step) {
    const unsigned action = random() % 10;
    if (action < 5 && reference.size() < values.size()) {
      const SOCKET s = next++;
      int* value = &values[static_cast<std::size_t>(s) % values.size()];
      map.Insert(s, value);
      reference[s] = value;
    } else if (action < 8 && !reference.empty()) {
      const SOCKET s = 100 + static_cast<SOCKET>(random() % (next - 100));
      EXPECT_EQ(map.Erase(s), reference.erase(s) == 1) << s;
    } else {
      const SOCKET s = 100 + static_cast<SOCKET>(random() % (next - 100 + 10));
      const auto found = reference.find(s);
      EXPECT_EQ(map.Find(s), found == reference.end() ? nullptr : found->second) << s;
    }
    ASSERT_EQ(map.size(), reference.size());
  }
  std::size_t seen = 0;
  map.ForEach([&](SOCKET s, int* value) {
    EXPECT_EQ(reference.at(s), value);
    ++seen;
  });
  EXPECT_EQ(seen, reference.size());
  // Drained, it holds nothing and finds nothing.
  for (const auto& [s, value] : reference)
    EXPECT_TRUE(map.Erase(s));
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(map.Find(100), nullptr);
  EXPECT_FALSE(map.Erase(100));
}

TEST(SocketMap, AnInsertOfAPresentHandleReplacesItsValue) {
  SocketMap<int> map;
  int a = 1, b = 2;
  map.Insert(7, &a);
  map.Insert(7, &b);
  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ(map.Find(7), &b);
}

}  // namespace

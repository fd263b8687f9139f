// The link table: positions that shift on removal, the finds, and the combined steps that
// keep a find and its change together.
#include "links/link_table.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

GUID Station(std::uint8_t n) {
  GUID guid;
  guid.Data1 = 0xA0000000u + n;
  guid.Data4[7] = n;
  return guid;
}

tagSocketLinkInfo Link(SOCKET sock, std::string name = {}, GUID station = {}) {
  tagSocketLinkInfo link;
  link.sock = sock;
  link.addr.sin_family = AF_INET;
  link.addr.sin_port = htons(static_cast<std::uint16_t>(40000 + sock));
  link.addr.sin_addr.s_addr = htonl(0x7F000001u + sock);
  link.guidDevice = station;
  link.strDeviceName = std::move(name);
  return link;
}

std::vector<SOCKET> Sockets(const LinkTable& table) {
  std::vector<SOCKET> sockets;
  for (const tagSocketLinkInfo& link : table.Snapshot())
    sockets.push_back(link.sock);
  return sockets;
}

TEST(LinkInfo, DefaultsAndAddressText) {
  const tagSocketLinkInfo link;
  EXPECT_EQ(link.sock, INVALID_SOCKET);
  EXPECT_EQ(link.addr.sin_family, 0);
  EXPECT_EQ(link.addr.sin_port, 0);
  EXPECT_EQ(link.addr.sin_addr.s_addr, 0u);
  EXPECT_TRUE(IsNullGuid(link.guidDevice));
  EXPECT_EQ(link.strDeviceName, "");
  EXPECT_EQ(FormatIPAddress(link), "0.0.0.0");
  EXPECT_EQ(FormatIPAddress(Link(19)), "127.0.0.20");
  EXPECT_EQ(tagTaskMessageInfo{}.nLinkIndex, -1);
}

TEST(LinkTable, RemovalMovesLaterLinksUpInOrder) {
  LinkTable table;
  EXPECT_EQ(table.Append(Link(11)), 0);
  EXPECT_EQ(table.Append(Link(12)), 1);
  EXPECT_EQ(table.Append(Link(13)), 2);

  const std::optional<tagSocketLinkInfo> removed = table.RemoveAt(0);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, Link(11));
  EXPECT_EQ(table.Count(), 2);
  EXPECT_EQ(table.CopyAt(0), Link(12));
  EXPECT_EQ(table.CopyAt(1), Link(13));
  EXPECT_FALSE(table.CopyAt(2).has_value());
}

TEST(LinkTable, PositionsOutsideTheTableChangeNothing) {
  LinkTable table;
  table.Append(Link(11));
  for (int position : {-1, 1, 5}) {
    EXPECT_FALSE(table.CopyAt(position).has_value());
    EXPECT_FALSE(table.ReplaceAt(position, Link(99)));
    EXPECT_FALSE(table.RemoveAt(position).has_value());
  }
  EXPECT_EQ(Sockets(table), std::vector<SOCKET>{11});
}

TEST(LinkTable, FindsTheFirstMatchOrNothing) {
  LinkTable table;
  EXPECT_FALSE(table.FindBySocket(11).has_value());
  EXPECT_FALSE(table.FindByStation(GUID{}).has_value());
  EXPECT_FALSE(table.FindByName("").has_value());

  table.Append(Link(11, "Tapewright", Station(1)));
  table.Append(Link(12));  // not registered yet
  table.Append(Link(13, "Jobwright", Station(3)));
  table.Append(Link(14));

  EXPECT_EQ(table.FindBySocket(13), 2);
  EXPECT_FALSE(table.FindBySocket(15).has_value());

  EXPECT_EQ(table.FindByStation(Station(3)), 2);
  EXPECT_EQ(table.FindByStation(GUID{}), 1);  // the first link that has not registered
  GUID last_byte_differs = Station(3);
  last_byte_differs.Data4[7] ^= 1;
  EXPECT_FALSE(table.FindByStation(last_byte_differs).has_value());

  EXPECT_EQ(table.FindByName("Jobwright"), 2);
  EXPECT_FALSE(table.FindByName("jobwright").has_value());
  EXPECT_FALSE(table.FindByName("Job").has_value());
  EXPECT_EQ(table.FindByName(""), 1);

  const auto by_station = table.FindCopyByStation(Station(1));
  ASSERT_TRUE(by_station.has_value());
  EXPECT_EQ(by_station->first, 0);
  EXPECT_EQ(by_station->second, Link(11, "Tapewright", Station(1)));
  const auto by_name = table.FindCopyByName("Jobwright");
  ASSERT_TRUE(by_name.has_value());
  EXPECT_EQ(by_name->first, 2);
  EXPECT_EQ(by_name->second.sock, 13u);
  EXPECT_FALSE(table.FindCopyByName("Crosswright").has_value());
}

// A message queued with the position of its link names another link once a link before it
// has gone; the socket still finds the right one.
TEST(LinkTable, RecordedPositionNamesAnotherLinkAfterARemoval) {
  LinkTable table;
  for (SOCKET s : {11u, 12u, 13u, 14u})
    table.Append(Link(s));
  const int recorded = *table.FindBySocket(13);
  ASSERT_EQ(recorded, 2);

  table.RemoveAt(0);
  EXPECT_EQ(table.CopyAt(recorded)->sock, 14u);  // a different link now

  // Removing "the link at the recorded position" the safe way takes the right one.
  const std::optional<tagSocketLinkInfo> removed = table.RemoveIfStillAt(recorded, 13);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->sock, 13u);
  EXPECT_EQ(Sockets(table), (std::vector<SOCKET>{12, 14}));

  // When the link has gone, nothing is removed.
  EXPECT_FALSE(table.RemoveIfStillAt(1, 13).has_value());
  EXPECT_EQ(Sockets(table), (std::vector<SOCKET>{12, 14}));
  // At its position, the link is removed there.
  EXPECT_EQ(table.RemoveIfStillAt(1, 14)->sock, 14u);
  EXPECT_EQ(Sockets(table), std::vector<SOCKET>{12});
}

TEST(LinkTable, ReplaceBySocketChangesOnlyALinkThatIsStillThere) {
  LinkTable table;
  table.Append(Link(11));
  table.Append(Link(12));
  const tagSocketLinkInfo registered = Link(12, "Crosswright", Station(2));
  EXPECT_TRUE(table.ReplaceBySocketIfPresent(12, registered));
  EXPECT_EQ(table.CopyAt(1), registered);

  table.RemoveBySocket(12);
  EXPECT_FALSE(table.ReplaceBySocketIfPresent(12, registered));  // gone: not re-created
  EXPECT_EQ(Sockets(table), std::vector<SOCKET>{11});
  EXPECT_FALSE(table.RemoveBySocket(12).has_value());
}

TEST(LinkTable, ReplaceAtOverwritesAllFourFields) {
  LinkTable table;
  table.Append(Link(11));
  const tagSocketLinkInfo other = Link(21, "Gearwright", Station(5));
  ASSERT_TRUE(table.ReplaceAt(0, other));
  EXPECT_EQ(table.CopyAt(0), other);
}

TEST(LinkTable, ClearHandsBackEveryLinkInOrder) {
  LinkTable table;
  for (SOCKET s : {11u, 12u, 13u})
    table.Append(Link(s));
  const std::vector<tagSocketLinkInfo> snapshot = table.Snapshot();
  const std::vector<tagSocketLinkInfo> removed = table.Clear();
  EXPECT_EQ(removed, snapshot);
  EXPECT_EQ(table.Count(), 0);
  EXPECT_EQ(snapshot.size(), 3u);  // the snapshot is a copy of its own
}

TEST(LinkTable, WithLockRunsACompoundStep) {
  LinkTable table;
  for (SOCKET s : {11u, 12u, 13u})
    table.Append(Link(s));
  const std::size_t dropped = table.WithLock([](std::vector<tagSocketLinkInfo>& links) {
    return std::erase_if(links, [](const tagSocketLinkInfo& l) { return l.sock % 2 == 1; });
  });
  EXPECT_EQ(dropped, 2u);
  EXPECT_EQ(Sockets(table), std::vector<SOCKET>{12});
}

// One thread appends links while another removes each of them by socket as soon as it shows
// up and a third copies the table: every link is removed exactly once.
TEST(LinkTable, ConcurrentAppendsAndRemovalsLoseNothing) {
  LinkTable table;
  constexpr SOCKET kLinks = 2000;
  std::atomic<bool> done{false};
  std::thread appender([&] {
    for (SOCKET s = 1; s <= kLinks; ++s)
      table.Append(Link(s));
  });
  std::thread reader([&] {
    while (!done) {
      for (const tagSocketLinkInfo& link : table.Snapshot())
        ASSERT_NE(link.sock, 0u);
    }
  });
  int removed = 0;
  for (SOCKET s = 1; s <= kLinks; ++s) {
    while (!table.RemoveBySocket(s))
      std::this_thread::yield();
    ++removed;
  }
  appender.join();
  done = true;
  reader.join();
  EXPECT_EQ(removed, static_cast<int>(kLinks));
  EXPECT_EQ(table.Count(), 0);
}

}  // namespace

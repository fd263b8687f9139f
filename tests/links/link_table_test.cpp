// The link table of connections: positions that shift on removal, the finds, the identity set
// in one step with removals, and removal by exactly one of several removers.
#include "links/link_table.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// Checks that a LinkTable keeps connections in append order, at positions counted from 0 without
// gaps, and that its finds, identity changes and removals agree on those positions. Link builds a
// Connection with a made-up handle, address and identity, and Sockets reads the order back through
// a snapshot. Connections are held by shared pointer, so a test can go on using one after the
// table has let it go. The last case runs an appender, a remover and a snapshot reader at once on
// one table.
GUID Station(std::uint8_t n) {
  GUID guid;
  guid.Data1 = 0xA0000000u + n;
  guid.Data4[7] = n;
  return guid;
}

sockaddr_in Peer(SOCKET sock) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(40000 + sock));
  addr.sin_addr.s_addr = htonl(0x7F000001u + sock);
  return addr;
}

// Connections on made-up socket handles: the table never touches the socket.
std::shared_ptr<Connection> Link(SOCKET sock, std::string name = {}, GUID station = {}) {
  auto connection = std::make_shared<Connection>(sock, Peer(sock));
  // The identity is set before the pointer is handed out, so a table never holds the link without
  // it. With the default arguments it is the null GUID and an empty name, the state of a link that
  // has not registered.
  connection->SetIdentity(station, std::move(name));
  return connection;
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
  EXPECT_TRUE(qv::IsNullGuid(link.guidDevice));
  EXPECT_EQ(link.strDeviceName, "");
  EXPECT_EQ(FormatIPAddress(link), "0.0.0.0");
  EXPECT_EQ(FormatIPAddress(Link(19)->LinkInfo()), "127.0.0.20");
  // Positions start at 0, so -1 cannot be mistaken for a link.
  EXPECT_EQ(tagTaskMessageInfo{}.nLinkIndex, -1);
}

TEST(LinkTable, RemovalMovesLaterLinksUpInOrderAndFindKeepsTheirPositions) {
  LinkTable table;
  const auto a = Link(11), b = Link(12), c = Link(13);
  EXPECT_EQ(table.Append(a), 0);
  EXPECT_EQ(table.Append(b), 1);
  EXPECT_EQ(table.Append(c), 2);
  // A position is an index and not a lasting id: with `a` gone, `b` moves from 1 to 0 and `c` from
  // 2 to 1. A position kept from before a removal may name another link.
  EXPECT_TRUE(table.Remove(*a));
  EXPECT_EQ(Sockets(table), (std::vector<SOCKET>{12, 13}));
  ASSERT_TRUE(table.Find(13).has_value());
  EXPECT_EQ(table.Find(13)->position, 1);
  EXPECT_EQ(table.Find(13)->connection, c);
  EXPECT_EQ(table.At(0), b);
  EXPECT_EQ(table.CopyAt(1)->sock, 13u);
  // Two links are left, so 0 and 1 are the valid positions. One past the end and a negative one
  // must both give an empty optional.
  EXPECT_FALSE(table.CopyAt(2).has_value());
  EXPECT_FALSE(table.CopyAt(-1).has_value());
  EXPECT_FALSE(table.Find(11).has_value());
}

TEST(LinkTable, OnlyTheFirstRemoverRemoves) {
  LinkTable table;
  const auto a = Link(11);
  table.Append(a);
  EXPECT_TRUE(table.Remove(*a));
  EXPECT_FALSE(table.Remove(*a));
  // A connection that is not the table's, on the same handle, is not taken for it.
  const auto other = Link(12);
  table.Append(other);
  // The temporary has handle 12 like the entry, yet it is another object, and removal goes by the
  // object. The system reuses handle numbers, so a match on the number could take out a newer
  // connection.
  EXPECT_FALSE(table.Remove(*Link(12)));
  EXPECT_EQ(table.Count(), 1);
}

TEST(LinkTable, FindsByStationAndNameTakeTheFirstFromPositionZero) {
  LinkTable table;
  table.Append(Link(11, "Tapewright", Station(1)));
  table.Append(Link(12));  // not registered: the null GUID
  table.Append(Link(13, "Studio", Station(1)));
  table.Append(Link(14, "studio", Station(2)));
  EXPECT_EQ(table.FindByStation(Station(1))->connection->sock(), 11u);
  // The null GUID is searched for like any other key and finds the link that has not registered.
  EXPECT_EQ(table.FindByStation(GUID{})->position, 1);
  EXPECT_EQ(table.FindByStation(Station(2))->position, 3);
  EXPECT_FALSE(table.FindByStation(Station(3)).has_value());
  EXPECT_EQ(table.FindByName("Studio")->position, 2);  // exact, case-sensitive
  EXPECT_EQ(table.FindByName("studio")->position, 3);
  EXPECT_FALSE(table.FindByName("Studio ").has_value());
}

// The finds against the rule they must keep (the first match from position 0, walked over a
// snapshot), through registrations, re-registrations under another identity, shared identities
// and removals from every place.
TEST(LinkTable, FindsFollowEveryChangeOfIdentityAndPosition) {
  LinkTable table;
  std::vector<std::shared_ptr<Connection>> links;
  for (SOCKET s = 1; s <= 12; ++s) {
    // Handles 4, 8 and 12 are named "early", and 3, 6, 9 and 12 share Station(9), so 12 has both.
    // The others share the empty name or the null GUID, which gives these keys several candidates
    // from the start.
    links.push_back(Link(s, s % 4 == 0 ? "early" : "", s % 3 == 0 ? Station(9) : GUID{}));
    table.Append(links.back());
  }
  // Compares both finds with a plain walk over a snapshot, where -1 means no match. It holds only
  // while no other thread changes the table between the snapshot and the finds.
  const auto check = [&](const char* step) {
    const std::vector<tagSocketLinkInfo> snapshot = table.Snapshot();
    const auto expected = [&](auto match) {
      for (std::size_t i = 0; i < snapshot.size(); ++i)
        if (match(snapshot[i])) return static_cast<int>(i);
      return -1;
    };
    for (std::uint8_t n : {0, 1, 2, 9}) {
      // Station(0) is not the null GUID, as its Data1 is 0xA0000000, so the null case needs its
      // own branch.
      const GUID station = n == 0 ? GUID{} : Station(n);
      const auto found = table.FindByStation(station);
      EXPECT_EQ(found ? found->position : -1,
                expected([&](const tagSocketLinkInfo& l) { return l.guidDevice == station; }))
          << step << ", station " << int(n);
    }
    for (const char* name : {"", "early", "Deck 1", "Deck 2"}) {
      const auto found = table.FindByName(name);
      EXPECT_EQ(found ? found->position : -1,
                expected([&](const tagSocketLinkInfo& l) { return l.strDeviceName == name; }))
          << step << ", name '" << name << "'";
    }
  };
  check("appended");
  // Parity picks the identity: handle 2 becomes Station(1), "Deck 1", while 5, 7 and 11 become
  // Station(2), "Deck 2".
  for (SOCKET s : {2u, 5u, 7u, 11u})
    ASSERT_TRUE(
        table.SetIdentityIfPresent(s, Station(s % 2 + 1), "Deck " + std::to_string(s % 2 + 1)));
  check("registered");
  // Handle 5 was the first match for Station(2), which now passes to handle 7 at position 6. Once
  // handle 3 gives up its identity on the next line, handle 5 at position 4 is the first for
  // Station(9).
  ASSERT_TRUE(table.SetIdentityIfPresent(5, Station(9), "early"));  // registered again, elsewhere
  ASSERT_TRUE(table.SetIdentityIfPresent(3, GUID{}, ""));           // and back to no identity
  check("re-registered");
  // These are indexes into `links`, which does not shrink, and not table positions: handles 1, 5,
  // 7 and 12 go, from the front, the middle and the end.
  for (std::size_t i : {0u, 4u, 6u, 11u}) {
    ASSERT_TRUE(table.Remove(*links[i]));
    check("removed");
  }
  table.Clear();
  check("cleared");
  EXPECT_FALSE(table.FindByStation(Station(1)).has_value());
  EXPECT_FALSE(table.FindByName("Deck 1").has_value());
}

TEST(LinkTable, IdentityIsSetOnlyWhileTheLinkIsThere) {
  LinkTable table;
  const auto a = Link(11);
  table.Append(a);
  EXPECT_TRUE(table.SetIdentityIfPresent(11, Station(5), "Jobwright"));
  EXPECT_EQ(table.CopyAt(0)->strDeviceName, "Jobwright");
  EXPECT_EQ(table.CopyAt(0)->guidDevice, Station(5));
  EXPECT_EQ(table.CopyAt(0)->addr.sin_port, Peer(11).sin_port);
  table.Remove(*a);
  // A registration that comes after the removal must be refused. The test's own pointer keeps the
  // connection alive, and its name shows that the late identity was not written to it.
  EXPECT_FALSE(table.SetIdentityIfPresent(11, Station(6), "late"));
  EXPECT_EQ(a->Name(), "Jobwright");
}

TEST(LinkTable, ClearHandsBackEveryConnectionInOrder) {
  LinkTable table;
  for (SOCKET s : {11u, 12u, 13u})
    table.Append(Link(s));
  const std::vector<std::shared_ptr<Connection>> removed = table.Clear();
  ASSERT_EQ(removed.size(), 3u);
  EXPECT_EQ(removed[2]->sock(), 13u);
  EXPECT_EQ(table.Count(), 0);
  EXPECT_FALSE(table.Remove(*removed[0]));
  EXPECT_FALSE(table.Find(12).has_value());
}

// One thread appends links while another removes each of them as soon as it shows up and a
// third copies the table: every link is removed exactly once, and positions stay dense.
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
      const auto links = table.Snapshot();
      for (std::size_t i = 0; i < links.size(); ++i) {
        const auto found = table.Find(links[i].sock);
        if (found) {
          // Appends go to the end and removals only move links towards 0, so a link found after
          // the snapshot sits at its old position or a lower one. One removed in between is not
          // found, and as no handle is used twice, the find cannot hit another link.
          ASSERT_LE(found->position, static_cast<int>(i));
        }
      }
    }
  });
  int removed = 0;
  for (SOCKET s = 1; s <= kLinks; ++s) {
    std::optional<LinkTable::Found> found;
    // Spins until the appender has put handle `s` in. This thread is the only remover, so each
    // handle must add exactly one to `removed`.
    while (!(found = table.Find(s)))
      std::this_thread::yield();
    if (table.Remove(*found->connection)) ++removed;
  }
  appender.join();
  // Set only after the appender has ended, so the reader overlaps all of the appending. Once the
  // reader is joined too, the final count is read with no other thread at work.
  done = true;
  reader.join();
  EXPECT_EQ(removed, static_cast<int>(kLinks));
  EXPECT_EQ(table.Count(), 0);
}

}  // namespace

// A server host at its open-file limit while stations keep connecting: the accept that fails for
// lack of descriptors shows one message box for the whole storm, the stations already linked are
// served meanwhile, and the waiting stations are accepted once a link closes and leaves room.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/time.h>

#include <vector>

#include "tests/faults/fault_rig.h"
#include "tests/support/hub_test_support.h"
#include "tests/support/test_net.h"
#include "tests/support/wire_codes.h"

namespace faulttest {
namespace {

using namespace std::chrono_literals;

// Lowers the running process's soft open-file limit to what it has open and `room` more.
bool LeaveRoomFor(int pid, int room) {
  const int open = OpenDescriptors(pid);
  if (open <= 0) return false;
  rlimit limit{};
  if (::prlimit(pid, RLIMIT_NOFILE, nullptr, &limit) != 0) return false;
  limit.rlim_cur = static_cast<rlim_t>(open + room);
  return ::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr) == 0;
}

std::size_t LinkCount(Host& server) {
  const auto links = server.Links();
  return links ? links->size() : 0;
}

TEST(AcceptStorm, PastTheDescriptorLimitOneBoxTheLinkedServedTheWaitingTakenLater) {
#if defined(__SANITIZE_ADDRESS__)
  // The ASan build checks with UBSan too, whose vptr check reads a vtable only after testing it
  // through a pipe: a process with no descriptor left cannot make one, so the first check of
  // each type there reports a bad type that is not (and no suppression applies to it).
  GTEST_SKIP() << "UBSan's vptr check cannot run in a process without a free descriptor";
#endif
  HostHome home;
  Host server;
  const std::string serverIp = qvtest::Ip("127.71.1.1");
  ASSERT_TRUE(StartServer(server, home, serverIp));
  // Room for a few stations (and the descriptors the hub opens now and then: a trace file, the
  // database's journal).
  constexpr std::size_t room = 12;
  ASSERT_TRUE(LeaveRoomFor(server.pid(), static_cast<int>(room)));

  // As many stations as there are descriptors left, and sixty more, which find none.
  const std::size_t boxesMark = server.Mark();
  std::vector<qvtest::RawPeer> stations(room + 60);
  for (std::size_t i = 0; i < stations.size(); ++i) {
    ASSERT_TRUE(stations[i].Connect(qvtest::Ip("127.71.1.2"), serverIp)) << i;
  }
  ASSERT_TRUE(server.WaitFor(EventIs("messagebox"), 10s, boxesMark)) << "no box for the failure";
  // The storm goes on for a while (every retry fails too): still the one box.
  server.WaitFor([](const json&) { return false; }, 1500ms);
  EXPECT_EQ(server.All(EventIs("messagebox")).size(), 1u);
  const std::size_t linked = LinkCount(server);
  EXPECT_GT(linked, 0u);
  EXPECT_LT(linked, stations.size());

  // A linked station is served: its record reaches the server's owner.
  const GUID identity = qv::GuidFromText("a5a5a5a5-0000-4000-8000-000000000001").value_or(GUID{});
  const std::size_t ownerMark = server.Mark();
  ASSERT_TRUE(stations[0].SendRecord(qvtest::MakeRecord(66, identity)));
  EXPECT_TRUE(server.WaitFor(OwnerRecordOf(0x234B, identity), 10s, ownerMark));

  // Room again: the first ten linked stations go; as many waiting stations are accepted.
  for (std::size_t i = 0; i < 10; ++i)
    stations[i].Close();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::size_t now = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    server.WaitFor([](const json&) { return false; }, 200ms);
    now = LinkCount(server);
    if (now >= linked) break;
  }
  EXPECT_GE(now, linked) << "the waiting stations were not accepted when room came back";
  EXPECT_EQ(server.Quit(), 0);
}

}  // namespace
}  // namespace faulttest

// The served network of the fault tests.
#include "tests/faults/served_network.h"

#include <qvelsocketctrl/identity_text.h>
#include "tests/support/test_net.h"

namespace faulttest {

using namespace std::chrono_literals;

// With a non-negative `net`, `10 + net % 90` stays within 10 to 99, so two digits always complete
// the last GUID group: net 1 gives 11. Nets 90 apart get the same GUID: 91 gives 11 too.
ServedNetwork::ServedNetwork(int net)
    : steady(qv::GuidFromText("5ceadee0-0000-4000-8000-0000000000" + std::to_string(10 + net % 90))
                 .value_or(GUID{})),
      prefix_("127.70." + std::to_string(net) + ".") {}

std::string ServedNetwork::Ip(int host) const {
  return qvtest::Ip(prefix_ + std::to_string(host));
}

// The server has to be up first, because the station connects to it while starting. A main link
// alone is not enough: the station counts as registered once its owner window has seen 9033.
bool ServedNetwork::Start() {
  if (!StartServer(server_, serverHome_, Ip(1))) return false;
  // The station shares the server's database, as the stations of a network do, so that both
  // know its name. Its backup server is an address where nobody listens.
  const auto status = StartClient(station_, stationHome_, "Steady", steady, Ip(1), Ip(250), Ip(2),
                                  serverHome_.DefaultDb());
  EXPECT_EQ(status, 2) << "the steady station's main link did not come up";
  if (status != 2) return false;
  const bool answered = station_.WaitFor(EventIs("owner", "msg", 9033), 30s).has_value();
  EXPECT_TRUE(answered) << "the steady station was not registered";
  return answered;
}

void ServedNetwork::CommandCheck(std::uint32_t tag) {
  const GUID task = SequenceGuid(tag);
  // Taken before the send, so that an answer arriving before the wait begins still counts.
  const std::size_t mark = station_.Mark();
  EXPECT_EQ(server_.Call("send " + RecordJson(60, steady, task)), 1) << "check " << tag;
  const auto got = station_.WaitFor(
      [&](const json& e) {
        // The owner test runs first: `at("record")` throws on an event that has no record.
        return OwnerRecordOf(9034, steady)(e) &&
               e.at("record").value("guidTask", "") == GuidToString(task);
      },
      20s, mark);
  EXPECT_TRUE(got) << "the steady station missed the server's command " << tag;
}

// Both directions carry the same task GUID. They cannot be confused, since each wait watches a
// different host.
void ServedNetwork::ServeCheck(std::uint32_t tag) {
  CommandCheck(tag);
  const GUID task = SequenceGuid(tag);
  const std::size_t mark = server_.Mark();
  EXPECT_EQ(station_.Call("send " + RecordJson(61, steady, task)), 1) << "check " << tag;
  const auto got = server_.WaitFor(
      [&](const json& e) {
        return OwnerRecordOf(9035, steady)(e) &&
               e.at("record").value("guidTask", "") == GuidToString(task);
      },
      60s, mark);
  EXPECT_TRUE(got) << "the server's owner missed the steady station's command " << tag;
}

// The ASSERTs guard the dereference and `at(0)`. They leave only this function, so the calling
// test goes on after a failure.
void ServedNetwork::ExpectOnlySteadyLink() {
  const auto links = server_.Links();
  ASSERT_TRUE(links);
  ASSERT_EQ(links->size(), 1u) << links->dump();
  EXPECT_EQ(links->at(0).at("guidDevice"), GuidToString(steady));
  EXPECT_EQ(links->at(0).at("addr"), Ip(2));
  EXPECT_EQ(links->at(0).at("strDeviceName"), "Steady");
}

}  // namespace faulttest

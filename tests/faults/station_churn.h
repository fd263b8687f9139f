// Stations that keep a server host busy while a test breaks what stands behind it (its device
// database): churning stations that link, register, send one record and leave, again and again,
// and a steady station that stays registered and sends a record every 20 ms. Each on a thread
// of its own; what each sent and what it was answered is kept, and judged against the host's
// events. A StationChurn is started, stopped and read on the test's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <qvelsocketctrl/platform/guid.h>
#include "tests/faults/fault_rig.h"
#include "tests/support/hub_test_support.h"
#include "tests/support/program_run.h"

namespace faulttest {

class StationChurn {
 public:
  struct Station {
    std::string ip;  // the station's own address
    GUID identity;
  };

  StationChurn(std::string serverIp, Station steady, std::vector<Station> churning);
  ~StationChurn();
  StationChurn(const StationChurn&) = delete;
  StationChurn& operator=(const StationChurn&) = delete;

  // Starts every station's thread.
  void Start();
  // Each churning station finishes its round (its link closed); the steady one stops sending and
  // stays linked.
  void Stop();

  // Once stopped:
  int registrations() const { return registrations_; }
  int answered() const { return answered_; }
  // Every record's tag (SequenceGuid in its guidTask), the steady station's and the others'.
  std::vector<std::uint32_t> sentTags() const;
  // What went wrong on the stations' side: a registration without an answer, a failed send.
  std::vector<std::string> problems() const;
  const GUID& steadyIdentity() const { return steady_.identity; }

 private:
  void RunSteady();
  void RunChurning(std::size_t index);
  void Problem(const std::string& what);
  void Sent(std::uint32_t tag);

  const std::string serverIp_;
  const Station steady_;
  const std::vector<Station> churning_;
  std::atomic<bool> stop_{false};
  std::atomic<int> registrations_{0};
  std::atomic<int> answered_{0};
  std::vector<std::thread> threads_;  // test thread only
  mutable std::mutex mutex_;
  std::vector<std::uint32_t> sent_;    // guarded by mutex_
  std::vector<std::string> problems_;  // guarded by mutex_
  qvtest::RawPeer steadyPeer_;         // guarded by mutex_; kept linked once stopped
};

// A steady station and churning ones, each a device added to the database db (through qvhub with
// the server host's home): steady "Steady" at ipBase.2, churning "Churning N" at ipBase.(10 + N).
// False (with the reason reported to gtest) when a device could not be added.
struct ChurnStations {
  StationChurn::Station steady;
  std::vector<StationChurn::Station> churning;
  // Each device's flag once every churning station has left: the steady one 1, the others 0.
  std::map<std::string, std::string> LastMarks() const;
};
bool AddChurnStations(const HostHome& home, const std::string& db, const std::string& ipBase,
                      int churning, ChurnStations* stations);

// The device flags of a PostgreSQL database (GUID text to IFENABLE), empty when it cannot be
// read.
std::map<std::string, std::string> DeviceFlags(const std::string& uri);

// What the server host said of its registrations and device marks.
struct MarkEvents {
  std::size_t registeredBetween = 0;  // registrations answered between the two times given
  std::size_t retried = 0;            // marks that failed at first and were retried
  std::size_t givenUp = 0;
  std::int64_t lastWrittenMs = -1;  // the last retried mark written (-1: none)
};
MarkEvents CountMarkEvents(const Host& server, std::int64_t fromMs, std::int64_t toMs);

// What reached the server host's owner of what the stations sent.
struct Deliveries {
  std::size_t sent = 0;
  std::size_t delivered = 0;           // distinct tags seen
  std::size_t lost = 0;                // sent, never seen
  std::size_t duplicated = 0;          // seen more than once
  std::size_t strangers = 0;           // seen, never sent
  double longestSteadyGapSeconds = 0;  // between two records of the steady station
};
Deliveries JudgeDeliveries(const Host& server, const StationChurn& churn);

// Stops the churn and expects the PostgreSQL database at uri to come to hold every station's
// last mark (within 60 s, the server host read meanwhile), every registration answered and
// every record delivered once: each miss a test failure. The deliveries, for the test's bounds.
Deliveries ExpectEveryMarkAndRecord(Host& server, StationChurn& churn,
                                    const ChurnStations& stations, const std::string& uri);

// An event's "ts" as milliseconds of Unix time; -1 when it has none.
std::int64_t EventTimeMs(const json& event);
std::int64_t NowMs();

// Runs work on a thread of its own while the host's output is read (so that the host never
// blocks on a full pipe), and returns its result.
template <typename Work>
auto WhileReading(Host& host, Work work) {
  auto done = std::async(std::launch::async, std::move(work));
  while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
    host.WaitFor([](const json&) { return false; }, std::chrono::milliseconds(20));
  return done.get();
}

// Reads the host's output for a while.
void ReadFor(Host& host, std::chrono::milliseconds time);

// Runs qvhub with args to its end while the host's output is read.
qvtest::ProgramOutcome RunQvhubBeside(Host& host, const std::vector<std::string>& args);

}  // namespace faulttest

// The churning stations and the judge of what they sent.
#include "tests/faults/station_churn.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <map>

#include <qvelsocketctrl/identity_text.h>
#include "tests/support/pg_test_servers.h"
#include "tests/support/test_net.h"
#include "tests/support/wire_codes.h"

namespace faulttest {

namespace {

using namespace std::chrono_literals;

constexpr int kRecordCommand = 73;
constexpr auto kSteadyPeriod = 20ms;
constexpr auto kLinkedFor = 40ms;  // a churning station's time between its record and its close
constexpr auto kAwayFor = 20ms;
constexpr std::uint32_t kSteadyTags = 1;
constexpr int kChurnTagShift = 20;

}  // namespace

StationChurn::StationChurn(std::string serverIp, Station steady, std::vector<Station> churning)
    : serverIp_(std::move(serverIp)), steady_(std::move(steady)), churning_(std::move(churning)) {}

StationChurn::~StationChurn() {
  Stop();
}

void StationChurn::Start() {
  threads_.emplace_back([this] { RunSteady(); });
  for (std::size_t i = 0; i < churning_.size(); ++i)
    threads_.emplace_back([this, i] { RunChurning(i); });
}

void StationChurn::Stop() {
  stop_ = true;
  for (std::thread& thread : threads_)
    thread.join();
  threads_.clear();
}

std::vector<std::uint32_t> StationChurn::sentTags() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sent_;
}

std::vector<std::string> StationChurn::problems() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return problems_;
}

void StationChurn::Problem(const std::string& what) {
  std::lock_guard<std::mutex> lock(mutex_);
  problems_.push_back(what);
}

void StationChurn::Sent(std::uint32_t tag) {
  std::lock_guard<std::mutex> lock(mutex_);
  sent_.push_back(tag);
}

void StationChurn::RunSteady() {
  qvtest::RawPeer peer;
  if (!peer.Connect(steady_.ip, serverIp_)) return Problem("the steady station cannot link");
  ++registrations_;
  if (!peer.SendRecord(qvtest::MakeRecord(wire::kStationInit, steady_.identity))) {
    return Problem("the steady station cannot register");
  }
  const auto answer = peer.ReceiveRecord(30s);
  if (!answer || answer->nCmd != wire::kInitAnswer) {
    return Problem("the steady station's registration was not answered");
  }
  ++answered_;
  for (std::uint32_t tag = kSteadyTags; !stop_; ++tag) {
    if (!peer.SendRecord(qvtest::MakeRecord(kRecordCommand, steady_.identity, SequenceGuid(tag)))) {
      return Problem("the steady station's record " + std::to_string(tag) + " was not sent");
    }
    Sent(tag);
    std::this_thread::sleep_for(kSteadyPeriod);
  }
  // Kept linked (and registered) until the object goes.
  std::lock_guard<std::mutex> lock(mutex_);
  steadyPeer_ = std::move(peer);
}

void StationChurn::RunChurning(std::size_t index) {
  const Station& station = churning_[index];
  const std::string name = "churning station " + std::to_string(index + 1);
  for (std::uint32_t round = 1; !stop_; ++round) {
    qvtest::RawPeer peer;
    if (!peer.Connect(station.ip, serverIp_)) {
      Problem(name + " cannot link (round " + std::to_string(round) + ")");
      std::this_thread::sleep_for(100ms);
      continue;
    }
    ++registrations_;
    const auto answer = peer.SendRecord(qvtest::MakeRecord(wire::kStationInit, station.identity))
                            ? peer.ReceiveRecord(30s)
                            : std::nullopt;
    if (!answer || answer->nCmd != wire::kInitAnswer) {
      Problem(name + ": registration " + std::to_string(round) + " was not answered");
      continue;
    }
    ++answered_;
    const std::uint32_t tag = (static_cast<std::uint32_t>(index + 1) << kChurnTagShift) | round;
    if (peer.SendRecord(qvtest::MakeRecord(kRecordCommand, station.identity, SequenceGuid(tag)))) {
      Sent(tag);
    } else {
      Problem(name + ": record " + std::to_string(tag) + " was not sent");
    }
    std::this_thread::sleep_for(kLinkedFor);
    peer.Close();
    std::this_thread::sleep_for(kAwayFor);
  }
}

std::map<std::string, std::string> ChurnStations::LastMarks() const {
  std::map<std::string, std::string> marks{{GuidToString(steady.identity), "1"}};
  for (const StationChurn::Station& station : churning)
    marks[GuidToString(station.identity)] = "0";
  return marks;
}

bool AddChurnStations(const HostHome& home, const std::string& db, const std::string& ipBase,
                      int churning, ChurnStations* stations) {
  const auto identity = [](int n) {
    GUID guid = SequenceGuid(0xc4000000u + static_cast<std::uint32_t>(n));
    guid.Data2 = 0xd0b5;  // not a record tag
    return guid;
  };
  const auto add = [&](const std::string& name, const StationChurn::Station& station) {
    return Admin({"devices", "add", name, "--guid", GuidToString(station.identity), "--db", db,
                  "--home", home.path()});
  };
  stations->steady = {qvtest::Ip(ipBase + "2"), identity(0)};
  if (!add("Steady", stations->steady)) return false;
  for (int n = 1; n <= churning; ++n) {
    stations->churning.push_back({qvtest::Ip(ipBase + std::to_string(10 + n)), identity(n)});
    if (!add("Churning " + std::to_string(n), stations->churning.back())) return false;
  }
  return true;
}

std::map<std::string, std::string> DeviceFlags(const std::string& uri) {
  std::map<std::string, std::string> flags;
  if (const auto rows =
          qvtest::PgQuery(uri, "SELECT DEVICEGUID, IFENABLE FROM DEVICEINFO ORDER BY DEVICEGUID")) {
    for (const auto& row : *rows)
      flags[row.at(0)] = row.at(1);
  }
  return flags;
}

MarkEvents CountMarkEvents(const Host& server, std::int64_t fromMs, std::int64_t toMs) {
  MarkEvents marks;
  for (const json& event : server.events()) {
    if (event.value("event", "") != "linkinfo") continue;
    const std::string text = event.value("text", "");
    const std::int64_t ms = EventTimeMs(event);
    if (event.value("kind", "") == "registered" && ms >= fromMs && ms <= toMs) {
      ++marks.registeredBetween;
    }
    if (text.find("in the device database; retrying") != std::string::npos) ++marks.retried;
    if (text.find("in the device database after") != std::string::npos) {
      marks.lastWrittenMs = std::max(marks.lastWrittenMs, ms);
    }
    if (text.find("in the device database; gave up") != std::string::npos) ++marks.givenUp;
  }
  return marks;
}

Deliveries JudgeDeliveries(const Host& server, const StationChurn& churn) {
  Deliveries deliveries;
  std::map<std::uint32_t, int> seen;
  const std::string steady = GuidToString(churn.steadyIdentity());
  std::int64_t lastSteadyMs = -1;
  std::int64_t longestGapMs = 0;
  for (const json& event : server.events()) {
    if (event.value("event", "") != "owner" || event.value("msg", 0) != 9035 ||
        !event.contains("record")) {
      continue;
    }
    const json& record = event.at("record");
    const std::optional<std::uint32_t> tag = SequenceOf(record.value("guidTask", ""));
    if (!tag) continue;
    ++seen[*tag];
    if (record.value("guidDevice", "") != steady) continue;
    const std::int64_t ms = EventTimeMs(event);
    if (lastSteadyMs >= 0) longestGapMs = std::max(longestGapMs, ms - lastSteadyMs);
    lastSteadyMs = ms;
  }
  const std::vector<std::uint32_t> sent = churn.sentTags();
  deliveries.sent = sent.size();
  std::map<std::uint32_t, bool> wasSent;
  for (const std::uint32_t tag : sent) {
    wasSent[tag] = true;
    const auto found = seen.find(tag);
    if (found == seen.end()) {
      ++deliveries.lost;
    } else if (found->second > 1) {
      ++deliveries.duplicated;
    }
  }
  for (const auto& [tag, count] : seen) {
    ++deliveries.delivered;
    if (!wasSent.count(tag)) ++deliveries.strangers;
  }
  deliveries.longestSteadyGapSeconds = static_cast<double>(longestGapMs) / 1000.0;
  return deliveries;
}

std::int64_t EventTimeMs(const json& event) {
  const std::string ts = event.value("ts", "");
  int year, month, day, hour, minute, second, millis, offsetHours, offsetMinutes;
  char sign = '+';
  if (std::sscanf(ts.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c%2d:%2d", &year, &month, &day, &hour,
                  &minute, &second, &millis, &sign, &offsetHours, &offsetMinutes) != 10) {
    return -1;
  }
  std::tm utc{};
  utc.tm_year = year - 1900;
  utc.tm_mon = month - 1;
  utc.tm_mday = day;
  utc.tm_hour = hour;
  utc.tm_min = minute;
  utc.tm_sec = second;
  const std::int64_t offset = (offsetHours * 60 + offsetMinutes) * 60 * (sign == '-' ? -1 : 1);
  return (static_cast<std::int64_t>(timegm(&utc)) - offset) * 1000 + millis;
}

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void ReadFor(Host& host, std::chrono::milliseconds time) {
  host.WaitFor([](const json&) { return false; }, time);
}

qvtest::ProgramOutcome RunQvhubBeside(Host& host, const std::vector<std::string>& args) {
  return WhileReading(host, [&args] { return qvtest::RunToEnd(QVHUB_PATH, args); });
}

Deliveries ExpectEveryMarkAndRecord(Host& server, StationChurn& churn,
                                    const ChurnStations& stations, const std::string& uri) {
  churn.Stop();
  const std::map<std::string, std::string> expected = stations.LastMarks();
  const auto settleDeadline = std::chrono::steady_clock::now() + 60s;
  std::map<std::string, std::string> flags;
  while ((flags = DeviceFlags(uri)) != expected &&
         std::chrono::steady_clock::now() < settleDeadline) {
    ReadFor(server, 100ms);
  }
  EXPECT_EQ(flags, expected) << "the database does not hold every station's last mark";
  ReadFor(server, 500ms);

  for (const std::string& problem : churn.problems())
    ADD_FAILURE() << problem;
  EXPECT_EQ(churn.answered(), churn.registrations());
  const Deliveries deliveries = JudgeDeliveries(server, churn);
  EXPECT_GT(deliveries.sent, 100u);
  EXPECT_EQ(deliveries.lost, 0u);
  EXPECT_EQ(deliveries.duplicated, 0u);
  EXPECT_EQ(deliveries.strangers, 0u);
  return deliveries;
}

}  // namespace faulttest

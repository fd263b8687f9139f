// The traffic of one role's links, counted where it happens: every connection of the role adds
// to the same counters, so that what a closed link carried is still counted.
// Safe to call from any thread (relaxed atomics: each count is exact, the counts are not taken
// in one step together).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <qvelsocketctrl/hub_statistics.h>

class TrafficCounters {
 public:
  void CountIn(std::size_t bytes, std::size_t records) {
    bytesIn_.fetch_add(bytes, std::memory_order_relaxed);
    recordsIn_.fetch_add(records, std::memory_order_relaxed);
  }
  void CountDelivered(std::size_t bytes) {
    recordsOut_.fetch_add(1, std::memory_order_relaxed);
    bytesOut_.fetch_add(bytes, std::memory_order_relaxed);
  }
  void CountSendFailure() { sendFailures_.fetch_add(1, std::memory_order_relaxed); }

  HubTraffic Snapshot() const {
    HubTraffic traffic;
    traffic.recordsIn = recordsIn_.load(std::memory_order_relaxed);
    traffic.bytesIn = bytesIn_.load(std::memory_order_relaxed);
    traffic.recordsOut = recordsOut_.load(std::memory_order_relaxed);
    traffic.bytesOut = bytesOut_.load(std::memory_order_relaxed);
    traffic.sendFailures = sendFailures_.load(std::memory_order_relaxed);
    return traffic;
  }

 private:
  std::atomic<std::uint64_t> recordsIn_{0};
  std::atomic<std::uint64_t> bytesIn_{0};
  std::atomic<std::uint64_t> recordsOut_{0};
  std::atomic<std::uint64_t> bytesOut_{0};
  std::atomic<std::uint64_t> sendFailures_{0};
};

// A counter of events, for the roles' own counts.
class EventCounter {
 public:
  void Add() { count_.fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t Count() const { return count_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> count_{0};
};

// SocketMap: a compact hash map from SOCKET handles to pointers, for the tables that find a
// socket's state by its handle (the socket layer's, the link table's). Open addressing with
// linear probing and backward-shift removal: one 16-byte slot per entry at a load of at most 80%,
// no node per entry, no tombstones; it shrinks again when most entries have gone.
// Not thread-safe: its owner guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <qvelsocketctrl/platform/socket_types.h>

template <typename T>
class SocketMap {
 public:
  // The value of s, or null.
  T* Find(SOCKET s) const {
    if (slots_.empty()) return nullptr;
    for (std::size_t i = Home(s);; i = Next(i)) {
      const Slot& slot = slots_[i];
      if (slot.key == s) return slot.value;
      if (slot.key == kEmpty) return nullptr;
    }
  }

  // Sets the value of s (s must not be INVALID_SOCKET).
  void Insert(SOCKET s, T* value) {
    if ((size_ + 1) * 5 > slots_.size() * 4) Rehash(slots_.empty() ? 16 : slots_.size() * 2);
    for (std::size_t i = Home(s);; i = Next(i)) {
      Slot& slot = slots_[i];
      if (slot.key == s) {
        slot.value = value;
        return;
      }
      if (slot.key == kEmpty) {
        slot = Slot{s, value};
        ++size_;
        return;
      }
    }
  }

  // Removes s; false when it was not there.
  bool Erase(SOCKET s) {
    if (slots_.empty()) return false;
    std::size_t hole = Home(s);
    while (slots_[hole].key != s) {
      if (slots_[hole].key == kEmpty) return false;
      hole = Next(hole);
    }
    // Backward shift: every later entry of the probe run that may move into the hole does.
    for (std::size_t i = Next(hole);; i = Next(i)) {
      const Slot& slot = slots_[i];
      if (slot.key == kEmpty) break;
      const std::size_t home = Home(slot.key);
      // The entry stays when its home lies cyclically in (hole, i].
      const bool stays = hole <= i ? (hole < home && home <= i) : (hole < home || home <= i);
      if (stays) continue;
      slots_[hole] = slot;
      hole = i;
    }
    slots_[hole] = Slot{};
    --size_;
    if (slots_.size() > 64 && size_ * 8 < slots_.size()) Rehash(slots_.size() / 2);
    return true;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() {
    slots_.clear();
    size_ = 0;
  }

  // Calls fn(SOCKET, T*) for every entry, in no particular order.
  template <typename Fn>
  void ForEach(Fn&& fn) const {
    for (const Slot& slot : slots_) {
      if (slot.key != kEmpty) fn(slot.key, slot.value);
    }
  }

 private:
  static constexpr SOCKET kEmpty = INVALID_SOCKET;
  struct Slot {
    SOCKET key = kEmpty;
    T* value = nullptr;
  };

  std::size_t Home(SOCKET s) const {
    // Fibonacci hashing: handles are consecutive numbers, spread over the table.
    return static_cast<std::size_t>((std::uint64_t{s} * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  std::size_t Next(std::size_t i) const { return (i + 1) & (slots_.size() - 1); }

  void Rehash(std::size_t capacity) {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.assign(capacity, Slot{});
    shift_ = 64;
    for (std::size_t c = capacity; c > 1; c >>= 1)
      --shift_;
    size_ = 0;
    for (const Slot& slot : old) {
      if (slot.key != kEmpty) Insert(slot.key, slot.value);
    }
  }

  std::vector<Slot> slots_;  // a power of two in size, or empty
  std::size_t size_ = 0;
  int shift_ = 64;
};

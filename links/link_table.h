// The link table: the stations connected to a server-role hub, in the order they connected,
// at dense 0-based positions (a removal moves every later link up by one).
// Safe to call from any thread: every operation, the combined find-and-change ones included,
// is one step under the table's lock.
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "links/link_info.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"

class LinkTable {
 public:
  LinkTable() = default;
  LinkTable(const LinkTable&) = delete;
  LinkTable& operator=(const LinkTable&) = delete;

  // Adds the link at the end; returns its position.
  int Append(tagSocketLinkInfo link) EXCLUDES(mutex_);
  int Count() const EXCLUDES(mutex_);
  // A copy of the link at the position; nullopt when there is none.
  std::optional<tagSocketLinkInfo> CopyAt(int position) const EXCLUDES(mutex_);

  // The position of the first link (from position 0) with that socket / station identity (all
  // 16 bytes; the null GUID finds the first unregistered link) / exact name (case-sensitive).
  std::optional<int> FindBySocket(SOCKET sock) const EXCLUDES(mutex_);
  std::optional<int> FindByStation(const GUID& station) const EXCLUDES(mutex_);
  std::optional<int> FindByName(std::string_view name) const EXCLUDES(mutex_);

  // Overwrites the link at the position; false when there is none.
  bool ReplaceAt(int position, tagSocketLinkInfo link) EXCLUDES(mutex_);
  // Removes the link at the position and returns it (its socket is the caller's to close);
  // nullopt when there is none.
  std::optional<tagSocketLinkInfo> RemoveAt(int position) EXCLUDES(mutex_);
  // Removes every link and returns them, in table order.
  std::vector<tagSocketLinkInfo> Clear() EXCLUDES(mutex_);

  // Find and change in one step: positions found here cannot move before the change.
  // Removes the first link with the socket and returns it.
  std::optional<tagSocketLinkInfo> RemoveBySocket(SOCKET sock) EXCLUDES(mutex_);
  // Overwrites the first link with the socket; false (nothing changed) when it has gone.
  bool ReplaceBySocketIfPresent(SOCKET sock, tagSocketLinkInfo link) EXCLUDES(mutex_);
  // The position and a copy of the first link with the station identity / exact name.
  std::optional<std::pair<int, tagSocketLinkInfo>> FindCopyByStation(const GUID& station) const
      EXCLUDES(mutex_);
  std::optional<std::pair<int, tagSocketLinkInfo>> FindCopyByName(std::string_view name) const
      EXCLUDES(mutex_);
  // Removes the link found earlier at the position, provided it still has that socket there;
  // when links before it have gone meanwhile, removes the first link with the socket instead.
  // nullopt when no link has the socket any more.
  std::optional<tagSocketLinkInfo> RemoveIfStillAt(int position, SOCKET sock) EXCLUDES(mutex_);

  // Copies of every link in table order (the server information dialog's copy).
  std::vector<tagSocketLinkInfo> Snapshot() const EXCLUDES(mutex_);

  // Runs fn(std::vector<tagSocketLinkInfo>&) under the lock, for a compound step that must not
  // be split, and returns what fn returns. fn must be short: it must not block, send a window
  // message, touch a socket, wait for another thread or call back into this table, and neither
  // it nor its result may keep a pointer or reference into the vector.
  template <typename Fn>
  decltype(auto) WithLock(Fn&& fn) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return std::forward<Fn>(fn)(links_);
  }

 private:
  // Position helpers for the public operations; the lock is already held.
  std::optional<int> FindBySocketLocked(SOCKET sock) const REQUIRES(mutex_);
  std::optional<int> FindByStationLocked(const GUID& station) const REQUIRES(mutex_);
  std::optional<int> FindByNameLocked(std::string_view name) const REQUIRES(mutex_);
  bool IsPosition(int position) const REQUIRES(mutex_);
  tagSocketLinkInfo TakeAt(int position) REQUIRES(mutex_);

  mutable Mutex mutex_;
  std::vector<tagSocketLinkInfo> links_ GUARDED_BY(mutex_);
};

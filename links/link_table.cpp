#include "links/link_table.h"

#include <algorithm>

namespace {

template <typename Match>
std::optional<int> FirstPosition(const std::vector<tagSocketLinkInfo>& links, Match match) {
  const auto found = std::find_if(links.begin(), links.end(), match);
  if (found == links.end()) return std::nullopt;
  return static_cast<int>(found - links.begin());
}

}  // namespace

int LinkTable::Append(tagSocketLinkInfo link) {
  MutexLock lock(mutex_);
  links_.push_back(std::move(link));
  return static_cast<int>(links_.size()) - 1;
}

int LinkTable::Count() const {
  MutexLock lock(mutex_);
  return static_cast<int>(links_.size());
}

std::optional<tagSocketLinkInfo> LinkTable::CopyAt(int position) const {
  MutexLock lock(mutex_);
  if (!IsPosition(position)) return std::nullopt;
  return links_[static_cast<std::size_t>(position)];
}

std::optional<int> LinkTable::FindBySocket(SOCKET sock) const {
  MutexLock lock(mutex_);
  return FindBySocketLocked(sock);
}

std::optional<int> LinkTable::FindByStation(const GUID& station) const {
  MutexLock lock(mutex_);
  return FindByStationLocked(station);
}

std::optional<int> LinkTable::FindByName(std::string_view name) const {
  MutexLock lock(mutex_);
  return FindByNameLocked(name);
}

bool LinkTable::ReplaceAt(int position, tagSocketLinkInfo link) {
  MutexLock lock(mutex_);
  if (!IsPosition(position)) return false;
  links_[static_cast<std::size_t>(position)] = std::move(link);
  return true;
}

std::optional<tagSocketLinkInfo> LinkTable::RemoveAt(int position) {
  MutexLock lock(mutex_);
  if (!IsPosition(position)) return std::nullopt;
  return TakeAt(position);
}

std::vector<tagSocketLinkInfo> LinkTable::Clear() {
  MutexLock lock(mutex_);
  std::vector<tagSocketLinkInfo> removed;
  removed.swap(links_);
  return removed;
}

std::optional<tagSocketLinkInfo> LinkTable::RemoveBySocket(SOCKET sock) {
  MutexLock lock(mutex_);
  const std::optional<int> position = FindBySocketLocked(sock);
  if (!position) return std::nullopt;
  return TakeAt(*position);
}

bool LinkTable::ReplaceBySocketIfPresent(SOCKET sock, tagSocketLinkInfo link) {
  MutexLock lock(mutex_);
  const std::optional<int> position = FindBySocketLocked(sock);
  if (!position) return false;
  links_[static_cast<std::size_t>(*position)] = std::move(link);
  return true;
}

std::optional<std::pair<int, tagSocketLinkInfo>> LinkTable::FindCopyByStation(
    const GUID& station) const {
  MutexLock lock(mutex_);
  const std::optional<int> position = FindByStationLocked(station);
  if (!position) return std::nullopt;
  return std::pair{*position, links_[static_cast<std::size_t>(*position)]};
}

std::optional<std::pair<int, tagSocketLinkInfo>> LinkTable::FindCopyByName(
    std::string_view name) const {
  MutexLock lock(mutex_);
  const std::optional<int> position = FindByNameLocked(name);
  if (!position) return std::nullopt;
  return std::pair{*position, links_[static_cast<std::size_t>(*position)]};
}

std::optional<tagSocketLinkInfo> LinkTable::RemoveIfStillAt(int position, SOCKET sock) {
  MutexLock lock(mutex_);
  if (IsPosition(position) && links_[static_cast<std::size_t>(position)].sock == sock) {
    return TakeAt(position);
  }
  const std::optional<int> moved = FindBySocketLocked(sock);
  if (!moved) return std::nullopt;
  return TakeAt(*moved);
}

std::vector<tagSocketLinkInfo> LinkTable::Snapshot() const {
  MutexLock lock(mutex_);
  return links_;
}

std::optional<int> LinkTable::FindBySocketLocked(SOCKET sock) const {
  return FirstPosition(links_, [&](const tagSocketLinkInfo& link) { return link.sock == sock; });
}

std::optional<int> LinkTable::FindByStationLocked(const GUID& station) const {
  return FirstPosition(links_,
                       [&](const tagSocketLinkInfo& link) { return link.guidDevice == station; });
}

std::optional<int> LinkTable::FindByNameLocked(std::string_view name) const {
  return FirstPosition(links_,
                       [&](const tagSocketLinkInfo& link) { return link.strDeviceName == name; });
}

bool LinkTable::IsPosition(int position) const {
  return position >= 0 && static_cast<std::size_t>(position) < links_.size();
}

tagSocketLinkInfo LinkTable::TakeAt(int position) {
  const auto at = links_.begin() + position;
  tagSocketLinkInfo link = std::move(*at);
  links_.erase(at);
  return link;
}

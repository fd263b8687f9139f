#include "links/link_table.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

std::size_t LinkTable::GuidHash::operator()(const GUID& guid) const noexcept {
  std::uint64_t halves[2];
  static_assert(sizeof halves == sizeof(GUID));
  std::memcpy(halves, &guid, sizeof halves);
  // Registered identities are random or sequential: mix both halves into every bit.
  const std::uint64_t mixed =
      (halves[0] ^ (halves[1] * 0x9E3779B97F4A7C15ull)) * 0xFF51AFD7ED558CCDull;
  return static_cast<std::size_t>(mixed ^ (mixed >> 32));
}

void LinkTable::IndexIdentity(Connection* connection, const GUID& guid, const std::string& name) {
  if (!qv::IsNullGuid(guid)) byStation_.emplace(guid, connection);
  if (!name.empty()) byName_.emplace(name, connection);
}

void LinkTable::UnindexIdentity(const Connection* connection, const GUID& guid,
                                const std::string& name) {
  // Several connections may share a key, so erasing by key alone would drop the others' entries
  // too. The pointer selects the right one, and the return comes at once because erase has
  // invalidated the iterator.
  const auto erase = [connection](auto& index, const auto& key) {
    const auto [first, last] = index.equal_range(key);
    for (auto entry = first; entry != last; ++entry) {
      if (entry->second == connection) {
        index.erase(entry);
        return;
      }
    }
  };
  if (!qv::IsNullGuid(guid)) erase(byStation_, guid);
  if (!name.empty()) erase(byName_, name);
}

int LinkTable::Append(std::shared_ptr<Connection> connection) {
  MutexLock lock(mutex_);
  const int position = static_cast<int>(order_.size());
  connection->tablePosition_ = position;
  // The indexes take the raw pointer before the move into order_ below empties the shared one.
  bySocket_.Insert(connection->sock(), connection.get());
  IndexIdentity(connection.get(), connection->Guid(), connection->Name());
  order_.push_back(std::move(connection));
  return position;
}

int LinkTable::Count() const {
  MutexLock lock(mutex_);
  return static_cast<int>(order_.size());
}

std::shared_ptr<Connection> LinkTable::At(int position) const {
  MutexLock lock(mutex_);
  if (position < 0 || static_cast<std::size_t>(position) >= order_.size()) return nullptr;
  return order_[static_cast<std::size_t>(position)];
}

std::optional<tagSocketLinkInfo> LinkTable::CopyAt(int position) const {
  // The lock is already released when LinkInfo runs; the shared pointer keeps the connection valid
  // if it is removed in between.
  const std::shared_ptr<Connection> connection = At(position);
  if (!connection) return std::nullopt;
  return connection->LinkInfo();
}

std::optional<LinkTable::Found> LinkTable::Find(SOCKET sock) const {
  MutexLock lock(mutex_);
  const Connection* found = bySocket_.Find(sock);
  if (found == nullptr) return std::nullopt;
  const int position = found->tablePosition_;
  return Found{position, order_[static_cast<std::size_t>(position)]};
}

template <typename Match>
std::optional<LinkTable::Found> LinkTable::FindFirst(Match match) const {
  for (std::size_t i = 0; i < order_.size(); ++i) {
    if (match(*order_[i])) return Found{static_cast<int>(i), order_[i]};
  }
  return std::nullopt;
}

template <typename Index, typename Key>
std::optional<LinkTable::Found> LinkTable::FirstIndexed(const Index& index, const Key& key) const {
  // Entries with equal keys come in no table order, so the stored positions are compared: for
  // connections at 7, 2 and 5 the one at 2 is returned.
  const auto [first, last] = index.equal_range(key);
  const Connection* nearest = nullptr;
  for (auto entry = first; entry != last; ++entry) {
    if (nearest == nullptr || entry->second->tablePosition_ < nearest->tablePosition_) {
      nearest = entry->second;
    }
  }
  if (nearest == nullptr) return std::nullopt;
  const int position = nearest->tablePosition_;
  return Found{position, order_[static_cast<std::size_t>(position)]};
}

std::optional<LinkTable::Found> LinkTable::FindByStation(const GUID& station) const {
  MutexLock lock(mutex_);
  if (!qv::IsNullGuid(station)) return FirstIndexed(byStation_, station);
  // Null GUIDs are not in the index, so this case walks the table.
  return FindFirst([&](const Connection& c) { return qv::IsNullGuid(c.Guid()); });
}

std::optional<LinkTable::Found> LinkTable::FindByName(std::string_view name) const {
  MutexLock lock(mutex_);
  if (!name.empty()) return FirstIndexed(byName_, std::string(name));
  return FindFirst([&](const Connection& c) { return c.Name().empty(); });
}

std::vector<std::shared_ptr<Connection>> LinkTable::OthersWithStation(
    const GUID& station, const Connection* except) const {
  std::vector<std::shared_ptr<Connection>> others;
  MutexLock lock(mutex_);
  if (qv::IsNullGuid(station)) return others;
  const auto [first, last] = byStation_.equal_range(station);
  for (auto entry = first; entry != last; ++entry) {
    if (entry->second == except) continue;
    others.push_back(order_[static_cast<std::size_t>(entry->second->tablePosition_)]);
  }
  std::sort(others.begin(), others.end(),
            [](const auto& a, const auto& b) { return a->tablePosition_ < b->tablePosition_; });
  return others;
}

bool LinkTable::SetIdentityIfPresent(SOCKET sock, const GUID& guid, std::string name) {
  MutexLock lock(mutex_);
  Connection* found = bySocket_.Find(sock);
  if (found == nullptr) return false;
  // The old identity is the key to the old entries, so they must go before SetIdentity replaces
  // it. The name is indexed before it is moved away.
  UnindexIdentity(found, found->Guid(), found->Name());
  IndexIdentity(found, guid, name);
  found->SetIdentity(guid, std::move(name));
  return true;
}

bool LinkTable::Remove(const Connection& connection) {
  MutexLock lock(mutex_);
  // Compares the connection as well as the socket: a closed socket's number can be reused, and a
  // late removal must not take out the newer link.
  if (bySocket_.Find(connection.sock()) != &connection) return false;
  const auto position = static_cast<std::size_t>(connection.tablePosition_);
  bySocket_.Erase(connection.sock());
  UnindexIdentity(&connection, connection.Guid(), connection.Name());
  order_.erase(order_.begin() + static_cast<std::ptrdiff_t>(position));
  // Closes the gap in the stored positions: after removing position 1 of four links, the former 2
  // and 3 become 1 and 2.
  for (std::size_t i = position; i < order_.size(); ++i)
    order_[i]->tablePosition_ = static_cast<int>(i);
  return true;
}

std::vector<std::shared_ptr<Connection>> LinkTable::Clear() {
  MutexLock lock(mutex_);
  std::vector<std::shared_ptr<Connection>> removed;
  // The caller receives the ownership, so no connection is destroyed under the lock.
  removed.swap(order_);
  bySocket_.clear();
  byStation_.clear();
  byName_.clear();
  return removed;
}

std::vector<tagSocketLinkInfo> LinkTable::Snapshot() const {
  MutexLock lock(mutex_);
  std::vector<tagSocketLinkInfo> links;
  links.reserve(order_.size());
  for (const auto& connection : order_)
    links.push_back(connection->LinkInfo());
  return links;
}

std::vector<std::shared_ptr<Connection>> LinkTable::Connections() const {
  MutexLock lock(mutex_);
  // Copies the pointers only, so callers can work on the links without the lock; some may have
  // left the table by then.
  return order_;
}

#include "links/link_table.h"

int LinkTable::Append(std::shared_ptr<Connection> connection) {
  MutexLock lock(mutex_);
  const int position = static_cast<int>(order_.size());
  connection->tablePosition_ = position;
  bySocket_.Insert(connection->sock(), connection.get());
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

std::optional<LinkTable::Found> LinkTable::FindByStation(const GUID& station) const {
  MutexLock lock(mutex_);
  return FindFirst([&](const Connection& c) { return c.Guid() == station; });
}

std::optional<LinkTable::Found> LinkTable::FindByName(std::string_view name) const {
  MutexLock lock(mutex_);
  return FindFirst([&](const Connection& c) { return c.Name() == name; });
}

bool LinkTable::SetIdentityIfPresent(SOCKET sock, const GUID& guid, std::string name) {
  MutexLock lock(mutex_);
  Connection* found = bySocket_.Find(sock);
  if (found == nullptr) return false;
  found->SetIdentity(guid, std::move(name));
  return true;
}

bool LinkTable::Remove(const Connection& connection) {
  MutexLock lock(mutex_);
  if (bySocket_.Find(connection.sock()) != &connection) return false;
  const auto position = static_cast<std::size_t>(connection.tablePosition_);
  bySocket_.Erase(connection.sock());
  order_.erase(order_.begin() + static_cast<std::ptrdiff_t>(position));
  for (std::size_t i = position; i < order_.size(); ++i)
    order_[i]->tablePosition_ = static_cast<int>(i);
  return true;
}

std::vector<std::shared_ptr<Connection>> LinkTable::Clear() {
  MutexLock lock(mutex_);
  std::vector<std::shared_ptr<Connection>> removed;
  removed.swap(order_);
  bySocket_.clear();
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
  return order_;
}

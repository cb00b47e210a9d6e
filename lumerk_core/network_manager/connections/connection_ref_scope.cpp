#include "lumerk_core/network_manager/connections/connection_ref_scope.h"

#include <utility>

#include "lumerk_core/network_manager/connections/connection_manager.h"

namespace lumerk {

ConnectionRefScope::ConnectionRefScope(ConnectionRefScope&& other) noexcept
    : manager_(std::move(other.manager_)), id_(other.id_) {}

ConnectionRefScope& ConnectionRefScope::operator=(ConnectionRefScope&& other) noexcept {
  if (this != &other) {
    release();
    manager_ = std::move(other.manager_);
    id_ = other.id_;
  }
  return *this;
}

ConnectionRefScope::~ConnectionRefScope() { release(); }

void ConnectionRefScope::release() {
  if (!manager_) return;
  manager_->connection_table().ref_connection_by_id(id_, ConnectionRefKind::RemoveRef);
  manager_.reset();
}

std::optional<ConnectionRefScope> ConnectionManager::try_connection_ref_scope(NetworkConnectionId id) {
  // The start-up hold lasts for the look-up only.
  auto entered = startup_lock_.enter();
  if (!entered) return std::nullopt;
  if (!table_.ref_connection_by_id(id, ConnectionRefKind::AddRef)) return std::nullopt;
  return ConnectionRefScope(shared_from_this(), id);
}

}  // namespace lumerk

// The server role's parts, made in the order they depend on each other.
#include "server/server_role.h"

ServerRole::ServerRole(ServerServices services)
    : context_(services), links_(context_), worker_(context_, links_), sends_(context_, links_) {
  services.dialog->SetLinkSource([this] { return context_.links.Snapshot(); });
}

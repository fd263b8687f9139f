// The server role's shared state.
#include "server/server_context.h"

#include "server/info_lines.h"

ServerContext::ServerContext(ServerServices hub)
    : services(hub),
      marks(hub.db, [dialog = hub.dialog](const tagSocketLinkInfo& link, int flag,
                                          DeviceMarks::Outcome outcome, int attempts,
                                          const std::string& reason) {
        AddMarkLine(*dialog, link, flag, outcome, attempts, reason);
      }) {}

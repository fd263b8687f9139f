// StationAdmission: whether a registering identity may be answered, as the role's admission
// says: the mode (open, known identities, known ones from their allowed sources) and the policy
// for an identity that a live link already holds (allow, refuse the newcomer, replace the older
// link, closed through the close path).
//
// Threads: the server worker (registrations run there, one at a time).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <qvelsocketctrl/hub_refusal.h>
#include <qvelsocketctrl/link_info.h>
#include "links/connection.h"
#include "server/server_context.h"

class StationLinks;

class StationAdmission {
 public:
  StationAdmission(ServerContext& context, StationLinks& links);

  // nullopt when the station registering on the connection as link.guidDevice may be answered
  // (an older link holding the identity replaced first when the policy says so), else why not
  // with a few words in *detail. known: the identity is a device's or a module station's;
  // lookupFailed: the device database could not be asked.
  std::optional<HubRefusalReason> Admit(const std::shared_ptr<Connection>& connection,
                                        const tagSocketLinkInfo& link, bool known,
                                        bool lookupFailed, std::string* detail);

 private:
  ServerContext& context_;
  StationLinks& links_;
};

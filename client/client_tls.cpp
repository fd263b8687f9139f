// The client role's links over TLS: the context made when the role starts.
#include <qvelsocketctrl/uilib/messagebox.h>
#include <qvelsocketctrl/uilib/translate.h>
#include "client/client_role.h"

void ClientRole::SetTls(const settings::TlsSettings& tls, bool useTls) {
  context_.tlsSettings.Set(tls);
  context_.useTls = useTls;
  if (!useTls) {
    context_.tls.Set(nullptr);
    return;
  }
  std::string error;
  std::shared_ptr<TlsContext> context =
      TlsContext::Make(TlsSide::kClient, TlsFiles{tls.certificate, tls.privateKey, tls.ca}, &error);
  context_.tls.Set(context);
  if (!context) {
    ns_QVCommCtrl::QVMessageBox("TLS: " + error, nullptr, "Error", 0, 5000);
  }
}

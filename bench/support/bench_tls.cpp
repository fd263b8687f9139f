// The benchmarks' TLS files and settings.
#include "bench/support/bench_tls.h"

#include <filesystem>

#include <qvelsocketctrl/tls_settings.h>
#include "tls/certificates.h"

namespace qv_bench {

bool SecureTheBench(const std::string& folder, const std::string& serverIp,
                    StationSwarm::Plan* plan) {
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  std::string error;
  const auto ca = certs::MakeCa("bench network", certs::ValidForDays(1), &error);
  if (!ca) return false;
  const auto server = certs::Issue(*ca, {"Server", {}, {serverIp}}, certs::ValidForDays(1), &error);
  const auto station = certs::Issue(*ca, {"Station", {}, {}}, certs::ValidForDays(1), &error);
  if (!server || !station) return false;
  const std::string base = folder + "/";
  if (!certs::WriteFile(base + "ca.pem", ca->certificatePem, false, true, &error) ||
      !certs::WriteFile(base + "server.pem", server->certificatePem, false, true, &error) ||
      !certs::WriteFile(base + "server.key", server->keyPem, true, true, &error) ||
      !certs::WriteFile(base + "station.pem", station->certificatePem, false, true, &error) ||
      !certs::WriteFile(base + "station.key", station->keyPem, true, true, &error)) {
    return false;
  }
  settings::TlsSettings tls;
  tls.certificate = base + "server.pem";
  tls.privateKey = base + "server.key";
  tls.ca = base + "ca.pem";
  tls.listen = true;
  tls.port = kTlsPort;
  tls.plain = false;
  if (settings::WriteTlsSettings(tls) != ERROR_SUCCESS) return false;
  plan->tlsCertificate = base + "station.pem";
  plan->tlsKey = base + "station.key";
  plan->tlsCa = base + "ca.pem";
  plan->port = kTlsPort;
  return true;
}

}  // namespace qv_bench

// The admission report and the refusal's fields.
#include "apps/qvhub/station/admission_report.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <qvelsocketctrl/admission_settings.h>
#include <qvelsocketctrl/platform/guid.h>
#include "apps/qvhub/common/event_time.h"

nlohmann::ordered_json AdmissionReportOf(const HubStatistics& statistics) {
  const auto mode = static_cast<settings::AdmissionMode>(statistics.admissionMode);
  nlohmann::ordered_json report = nlohmann::ordered_json::object();
  report["mode"] = std::string(settings::AdmissionModeName(mode));
  report["identityInUse"] = std::string(
      settings::IdentityInUseName(static_cast<settings::IdentityInUse>(statistics.identityInUse)));
  if (mode == settings::AdmissionMode::kOpen) report["warning"] = kOpenAdmissionWarning;
  return report;
}

nlohmann::ordered_json TlsReportOf(const HubStatistics& statistics, std::int64_t nowMs) {
  if (statistics.tlsCertificateNotAfter == 0) return nullptr;
  nlohmann::ordered_json report = nlohmann::ordered_json::object();
  if (statistics.role == 1) report["listening"] = statistics.tlsListening;
  report["certificateExpires"] = Rfc3339Ms(statistics.tlsCertificateNotAfter * 1000);
  const std::int64_t secondsLeft = statistics.tlsCertificateNotAfter - nowMs / 1000;
  report["daysLeft"] = secondsLeft / 86400;
  if (secondsLeft <= 0) {
    report["warning"] = "the station's certificate has expired: issue a new one (qvhub tls issue)";
  } else if (secondsLeft < kCertificateWarningDays * 86400LL) {
    report["warning"] = fmt::format(
        "the station's certificate expires in {} days: issue a new one (qvhub tls issue)",
        secondsLeft / 86400);
  }
  return report;
}

std::string SourceAddress(const sockaddr_in& source) {
  char address[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &source.sin_addr, address, sizeof address);
  return address;
}

std::string SourceText(const sockaddr_in& source) {
  return SourceAddress(source) + ":" + std::to_string(ntohs(source.sin_port));
}

nlohmann::ordered_json RefusalFields(const HubRefusal& refusal) {
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
  fields["source"] = SourceText(refusal.source);
  fields["addr"] = SourceAddress(refusal.source);
  fields["port"] = ntohs(refusal.source.sin_port);
  fields["identity"] = refusal.claimed ? nlohmann::ordered_json(qv::GuidToText(refusal.identity))
                                       : nlohmann::ordered_json(nullptr);
  fields["reason"] = std::string(HubRefusalReasonName(refusal.reason));
  fields["detail"] = refusal.detail;
  return fields;
}

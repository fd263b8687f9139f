// The network's certificates and a station's TLS settings.
#include "apps/qvhub/admin/tls_commands.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include <qvelsocketctrl/platform/home.h>
#include <qvelsocketctrl/settings.h>
#include <qvelsocketctrl/tls_settings.h>
#include "apps/qvhub/admin/key_view.h"
#include "apps/qvhub/common/host_options.h"
#include "apps/qvhub/common/registry_report.h"
#include "apps/qvhub/common/stored_settings.h"
#include "tls/certificates.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kCaCertificate = "ca.pem";
constexpr const char* kCaKey = "ca.key";

struct FolderOptions {
  HostOptions host;
  std::string dir;  // "" = $QVEL_HOME/tls
  int days = 0;
  bool force = false;
};

std::string FolderOf(const FolderOptions& options) {
  return options.dir.empty() ? qv::QvelHome() + "/tls" : options.dir;
}

// The folder for keys, made the user's own (0700) when missing.
int EnsureFolder(const std::string& dir) {
  std::error_code error;
  if (!fs::exists(dir, error)) {
    fs::create_directories(dir, error);
    if (error) return Report(kExitFailure, "cannot make " + dir + ": " + error.message());
    ::chmod(dir.c_str(), 0700);
  }
  return kExitOk;
}

// A station's name as a file name: letters, digits, '.', '-' and '_' kept, others '_'.
std::string FileNameOf(const std::string& name) {
  std::string file;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    const bool kept = std::isalnum(byte) != 0 || c == '-' || c == '_' || c == '.';
    file += kept && byte < 0x80 ? c : '_';
  }
  if (file.empty() || file.front() == '.') file.insert(0, "station");
  return file;
}

int WritePair(const std::string& base, const certs::KeyPair& pair, bool force) {
  std::string error;
  if (!certs::WriteFile(base + ".key", pair.keyPem, true, force, &error) ||
      !certs::WriteFile(base + ".pem", pair.certificatePem, false, force, &error)) {
    return Report(kExitFailure, error + (force ? "" : " (--force replaces it)"));
  }
  std::cout << base << ".pem\n" << base << ".key\n";
  std::cout.flush();
  return std::cout ? kExitOk : Report(kExitFailure, "cannot write to standard output");
}

struct CaOptions : FolderOptions {
  std::string name = "qvhub station network CA";
};

int RunCaNew(const CaOptions& options) {
  if (const int status = ApplyHome(options.host); status != kExitOk) return status;
  const std::string dir = FolderOf(options);
  if (const int status = EnsureFolder(dir); status != kExitOk) return status;
  std::string error;
  const auto ca = certs::MakeCa(options.name, certs::ValidForDays(options.days), &error);
  if (!ca) return Report(kExitFailure, error);
  return WritePair(dir + "/ca", *ca, options.force);
}

struct IssueOptions : FolderOptions {
  std::string name;
  std::string guid;
  std::vector<std::string> ips;
  std::string out;  // the files' path without .pem/.key; "" = DIR/NAME
};

int RunIssue(const IssueOptions& options) {
  if (const int status = ApplyHome(options.host); status != kExitOk) return status;
  const std::string dir = FolderOf(options);
  std::string error;
  const auto caCertificate = certs::ReadFile(dir + "/" + kCaCertificate, &error);
  const auto caKey = caCertificate ? certs::ReadFile(dir + "/" + kCaKey, &error) : std::nullopt;
  if (!caKey) {
    return Report(kExitFailure, error +
                                    " (qvhub tls ca new makes the network's CA; --dir names "
                                    "the folder that holds it)");
  }
  certs::Holder holder{options.name, std::nullopt, options.ips};
  if (!options.guid.empty()) {
    holder.guid = options.guid;
  } else if (const auto module = settings::ModuleIdentityOf(options.name)) {
    // A module station's identity is fixed: its certificate names it.
    holder.guid = qv::GuidToText(*module);
  }
  const auto issued =
      certs::Issue({*caCertificate, *caKey}, holder, certs::ValidForDays(options.days), &error);
  if (!issued) return Report(kExitFailure, error);
  const std::string base = options.out.empty() ? dir + "/" + FileNameOf(options.name) : options.out;
  if (const int status = EnsureFolder(fs::path(base).parent_path().string().empty()
                                          ? std::string(".")
                                          : fs::path(base).parent_path().string());
      status != kExitOk) {
    return status;
  }
  return WritePair(base, *issued, options.force);
}

struct ShowOptions {
  HostOptions host;
  std::vector<std::string> files;
  bool json = false;
};

std::string Day(std::int64_t unixTime) {
  const std::time_t time = static_cast<std::time_t>(unixTime);
  std::tm parts{};
  gmtime_r(&time, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return text;
}

int RunShow(const ShowOptions& options) {
  if (const int status = ApplyHome(options.host); status != kExitOk) return status;
  std::vector<std::string> files = options.files;
  if (files.empty()) {
    const settings::TlsSettings stored = settings::ReadTlsSettings(nullptr);
    if (!stored.certificate.empty()) files.push_back(stored.certificate);
    if (!stored.ca.empty()) files.push_back(stored.ca);
    if (files.empty()) files.push_back(qv::QvelHome() + "/tls/" + kCaCertificate);
  }
  int result = kExitOk;
  const std::int64_t now = std::time(nullptr);
  for (const std::string& file : files) {
    std::string error;
    const auto text = certs::ReadFile(file, &error);
    const auto all = text ? certs::ReadFacts(*text, &error) : std::nullopt;
    if (!all) {
      result = Report(kExitFailure, file + ": " + error);
      continue;
    }
    for (const certs::Facts& facts : *all) {
      const std::int64_t daysLeft = (facts.notAfter - now) / 86400;
      std::string warning;
      if (facts.notAfter <= now) {
        warning = "EXPIRED";
      } else if (daysLeft < kCertificateWarningDays) {
        warning = fmt::format("expires in {} days: issue a new one (qvhub tls issue)", daysLeft);
      }
      if (options.json) {
        const nlohmann::ordered_json line{{"file", file},
                                          {"subject", facts.subject},
                                          {"issuer", facts.issuer},
                                          {"name", facts.commonName},
                                          {"uris", facts.uris},
                                          {"ips", facts.ips},
                                          {"ca", facts.isCa},
                                          {"notBefore", facts.notBefore},
                                          {"notAfter", facts.notAfter},
                                          {"sha256", facts.sha256},
                                          {"warning", warning}};
        std::cout << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
        continue;
      }
      std::cout << fmt::format("{}\n  subject  {}\n  issuer   {}\n", file, facts.subject,
                               facts.issuer);
      std::cout << fmt::format(
          "  identity {}{}\n", facts.isCa ? "(a CA) " : "",
          facts.uris.empty() ? "name " + facts.commonName
                             : fmt::format("{} (name {})", facts.uris.front(), facts.commonName));
      if (!facts.ips.empty()) {
        std::string ips;
        for (const std::string& ip : facts.ips)
          ips += (ips.empty() ? "" : ", ") + ip;
        std::cout << "  addresses " << ips << '\n';
      }
      std::cout << fmt::format("  valid    {} to {}\n  sha256   {}\n", Day(facts.notBefore),
                               Day(facts.notAfter), facts.sha256);
      if (!warning.empty()) std::cout << "  WARNING  " << warning << '\n';
    }
  }
  std::cout.flush();
  return std::cout ? result : Report(kExitFailure, "cannot write to standard output");
}

void AddFolderOptions(CLI::App& command, FolderOptions* options, int days) {
  options->days = days;
  command.add_option("--dir", options->dir, "the folder of the CA (default: $QVEL_HOME/tls)")
      ->type_name("DIR");
  command.add_option("--days", options->days, fmt::format("days it is valid (default {})", days))
      ->type_name("N")
      ->check(CLI::Range(1, 36500));
  command.add_flag("--force", options->force, "replace files that exist");
  AddHomeOption(command, &options->host);
}

struct TlsConfigOptions {
  HostOptions host;
  bool json = false;
  std::string certificate, key, ca;
  std::string listen, plain;  // "on", "off" or ""
  std::optional<std::int64_t> port, handshakeTimeout;
  std::optional<int> set;
  std::string use;  // the set's links: "on" (TLS) or "off"
};

// An absolute path, checked to be readable (and a key, private).
int CheckedPath(const std::string& option, const std::string& given, bool secret,
                std::string* path) {
  std::error_code error;
  *path = fs::absolute(given, error).lexically_normal().string();
  if (error) return Report(kExitUsage, option + ": " + error.message());
  std::string why;
  if (!certs::ReadFile(*path, &why)) return Report(kExitFailure, option + ": " + why);
  struct stat info {};
  if (secret && ::stat(path->c_str(), &info) == 0 && (info.st_mode & 077) != 0) {
    return Report(kExitFailure,
                  fmt::format("{}: {} may be read by others: chmod 600 {}", option, *path, *path));
  }
  return kExitOk;
}

int RunTlsConfig(const TlsConfigOptions& options) {
  if (const int status = ApplyHome(options.host); status != kExitOk) return status;
  if (options.set.has_value() != !options.use.empty()) {
    return Report(kExitUsage, "--set N and --use on|off go together");
  }
  settings::ReadReport report;
  settings::TlsSettings values = settings::ReadTlsSettings(&report);
  if (report.storeError != ERROR_SUCCESS) {
    return ReportRegistryFailure("read the TLS settings", report.storeError);
  }
  const bool changing = !options.certificate.empty() || !options.key.empty() ||
                        !options.ca.empty() || !options.listen.empty() || !options.plain.empty() ||
                        options.port || options.handshakeTimeout;
  if (changing) {
    const std::pair<const std::pair<const char*, const std::string*>, std::string*> paths[] = {
        {{"--certificate", &options.certificate}, &values.certificate},
        {{"--key", &options.key}, &values.privateKey},
        {{"--ca", &options.ca}, &values.ca}};
    for (const auto& [given, into] : paths) {
      if (given.second->empty()) continue;
      if (const int status =
              CheckedPath(given.first, *given.second, std::string(given.first) == "--key", into);
          status != kExitOk) {
        return status;
      }
    }
    if (!options.listen.empty()) values.listen = options.listen == "on";
    if (!options.plain.empty()) values.plain = options.plain == "on";
    if (options.port) values.port = static_cast<std::int32_t>(*options.port);
    if (options.handshakeTimeout) {
      values.handshakeTimeoutMs = static_cast<std::int32_t>(*options.handshakeTimeout);
    }
    if (!values.listen && !values.plain) {
      return Report(kExitUsage, "with --listen off and --plain off a server would listen nowhere");
    }
    if (values.listen && values.plain && values.port == kStationPort) {
      return Report(kExitUsage,
                    fmt::format("the TLS port cannot be the plain port {} while that listens too "
                                "(--port N, or --plain off)",
                                kStationPort));
    }
    if (values.listen &&
        (values.certificate.empty() || values.privateKey.empty() || values.ca.empty())) {
      return Report(kExitUsage,
                    "--listen on needs --certificate, --key and --ca (qvhub tls issue makes them)");
    }
    if (!values.certificate.empty() && !values.privateKey.empty()) {
      std::string error;
      const auto certificate = certs::ReadFile(values.certificate, &error);
      const auto key = certificate ? certs::ReadFile(values.privateKey, &error) : std::nullopt;
      if (!key || !certs::KeyMatches({*certificate, *key}, &error)) {
        return Report(kExitFailure, values.privateKey + ": " + error);
      }
    }
    if (const LSTATUS status = settings::WriteTlsSettings(values); status != ERROR_SUCCESS) {
      return ReportRegistryFailure(std::string("write ") + settings::kTlsKeyName, status);
    }
  } else {
    WarnAboutIssues(settings::kTlsKeyName, report);
  }
  if (options.set) {
    if (const LSTATUS status = settings::WriteClientUsesTls(*options.set, options.use == "on");
        status != ERROR_SUCCESS) {
      return ReportRegistryFailure(fmt::format("write client set {}", *options.set), status);
    }
  }
  const auto shownText = [&](const char* name, const std::string& value, const char* meaning) {
    if (options.json) {
      std::cout << nlohmann::ordered_json{{"key", settings::kTlsKeyName},
                                          {"name", name},
                                          {"value", value}}
                       .dump()
                << '\n';
    } else {
      std::cout << fmt::format("{}\t{}\t{}\n", name, value.empty() ? "-" : value, meaning);
    }
  };
  shownText(settings::kTlsCertificate, values.certificate, "the station's certificate (PEM)");
  shownText(settings::kTlsPrivateKey, values.privateKey, "its private key (PEM, mode 0600)");
  shownText(settings::kTlsCa, values.ca, "the network's CA certificate, every peer is checked by");
  const int shown = Show(
      settings::kTlsKeyName, settings::TlsKeyPath(),
      {{settings::kTlsListen, values.listen ? 1 : 0,
        values.listen ? "a server listens for TLS on the port below"
                      : "a server does not listen for TLS"},
       {settings::kTlsPort, values.port, "the TLS port (a server's, and the one clients link to)"},
       {settings::kTlsPlain, values.plain ? 1 : 0,
        values.plain ? "a server listens on the plain port 5000 too"
                     : "a server does not listen on the plain port"},
       {settings::kTlsHandshakeTimeout, values.handshakeTimeoutMs,
        "ms a TLS handshake may take before the link is closed"}},
      options.json);
  if (shown != kExitOk) return shown;
  if (options.set) {
    std::cout << fmt::format(
        "CLParam{}\t{}\t{}\n", *options.set, settings::kClientTls,
        options.use == "on" ? "1\tits links go over TLS" : "0\tits links speak the plain protocol");
  }
  std::cout.flush();
  return std::cout ? kExitOk : Report(kExitFailure, "cannot write to standard output");
}

}  // namespace

std::optional<std::int64_t> CertificateNotAfter(const std::string& path) {
  if (path.empty()) return std::nullopt;
  const auto text = certs::ReadFile(path, nullptr);
  const auto all = text ? certs::ReadFacts(*text, nullptr) : std::nullopt;
  if (!all || all->empty()) return std::nullopt;
  return all->front().notAfter;
}

void AddTlsCommands(CLI::App& app, CommandAction* selected) {
  CLI::App* tls = app.add_subcommand(
      "tls", "make and show the network's certificates (a CA, and one per station)");
  tls->require_subcommand(1);

  CLI::App* ca = tls->add_subcommand("ca", "the network's CA");
  ca->require_subcommand(1);
  auto ca_options = std::make_shared<CaOptions>();
  CLI::App* ca_new = ca->add_subcommand(
      "new",
      "make the network's CA: ca.pem (for every station) and ca.key (mode 0600; keep it on the "
      "machine that issues certificates: no station needs it); prints the two paths");
  ca_new->add_option("--name", ca_options->name, "the CA's common name")->type_name("TEXT");
  AddFolderOptions(*ca_new, ca_options.get(), 3650);
  ca_new->callback(
      [selected, ca_options] { *selected = [ca_options] { return RunCaNew(*ca_options); }; });

  auto issue_options = std::make_shared<IssueOptions>();
  CLI::App* issue = tls->add_subcommand(
      "issue",
      "issue a station's certificate signed by the CA: NAME.pem and NAME.key (mode 0600); "
      "prints the two paths");
  issue->add_option("NAME", issue_options->name, "the station's name (the certificate's identity)")
      ->type_name("NAME")
      ->required();
  issue
      ->add_option("--guid", issue_options->guid,
                   "the station's GUID: the certificate names it as urn:uuid:GUID, which then "
                   "is its identity (a module station's fixed GUID by default)")
      ->type_name("GUID")
      ->transform(GuidText());
  issue
      ->add_option("--ip", issue_options->ips,
                   "an address a server is reached at (clients check it); may be repeated")
      ->type_name("IP")
      ->check(CLI::ValidIPV4);
  issue->add_option("--out", issue_options->out, "the files' path without .pem and .key")
      ->type_name("PATH");
  AddFolderOptions(*issue, issue_options.get(), 825);
  issue->callback([selected, issue_options] {
    *selected = [issue_options] { return RunIssue(*issue_options); };
  });

  auto show_options = std::make_shared<ShowOptions>();
  CLI::App* show = tls->add_subcommand(
      "show",
      "show what certificates say: subject, identity, addresses, validity, and a warning for one "
      "that expires within 30 days (default: the station's certificate and CA as configured)");
  show->add_option("FILE", show_options->files, "PEM files")->type_name("FILE");
  show->add_flag("--json", show_options->json, "one JSON object per certificate");
  AddHomeOption(*show, &show_options->host);
  show->callback(
      [selected, show_options] { *selected = [show_options] { return RunShow(*show_options); }; });
}

void AddTlsConfigCommand(CLI::App& config, CommandAction* selected) {
  auto options = std::make_shared<TlsConfigOptions>();
  CLI::App* tls = config.add_subcommand(
      "tls",
      "show or set the station's TLS (Tls): its certificate, key and the network's CA, whether a "
      "server listens for TLS (off by default) and on the plain port, and which client sets "
      "link over TLS; without options it shows them");
  tls->add_option("--certificate", options->certificate, "the station's certificate (PEM)")
      ->type_name("FILE");
  tls->add_option("--key", options->key, "its private key (PEM, readable by the owner only)")
      ->type_name("FILE");
  tls->add_option("--ca", options->ca, "the network's CA certificate (PEM)")->type_name("FILE");
  tls->add_option("--listen", options->listen, "a server listens for TLS on --port: on or off")
      ->type_name("on|off")
      ->check(OnOff());
  const auto ranges = settings::TlsRanges();
  AddNumberOption(*tls, ranges, settings::kTlsPort, "--port", "N",
                  "the TLS port: a server's, and the one a client's TLS links go to (default 5001)",
                  &options->port);
  tls->add_option("--plain", options->plain,
                  "a server listens on the plain port 5000 too: on (the default) or off")
      ->type_name("on|off")
      ->check(OnOff());
  AddNumberOption(*tls, ranges, settings::kTlsHandshakeTimeout, "--handshake-timeout", "MS",
                  "milliseconds a TLS handshake may take (default 10000)",
                  &options->handshakeTimeout);
  tls->add_option("--set", options->set, "a client parameter set whose links --use says")
      ->type_name("N")
      ->check(CLI::Range(0, 1000000));
  tls->add_option("--use", options->use, "that set's links go over TLS: on or off")
      ->type_name("on|off")
      ->check(OnOff());
  tls->add_flag("--json", options->json, "one JSON object per value");
  AddHomeOption(*tls, &options->host);
  tls->callback([selected, options] { *selected = [options] { return RunTlsConfig(*options); }; });
}

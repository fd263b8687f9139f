// qvhub tls ca new | issue | show, and qvhub config tls: the network's certificates, made with
// OpenSSL (no openssl recipe needed), and a station pointed at its certificate, its key and the
// network's CA, with its TLS port on or off.
// Only on the main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "apps/qvhub/common/command.h"

// Adds `qvhub tls` and its sub-commands.
void AddTlsCommands(CLI::App& app, CommandAction* selected);
// Adds `qvhub config tls`.
void AddTlsConfigCommand(CLI::App& config, CommandAction* selected);

// How many days before its end a certificate is warned about.
inline constexpr int kCertificateWarningDays = 30;
// When the certificate file's first certificate expires (Unix time), or nullopt.
std::optional<std::int64_t> CertificateNotAfter(const std::string& path);

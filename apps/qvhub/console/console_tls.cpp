// The console's certificate and key, read and checked with GnuTLS.
#include "apps/qvhub/console/console_tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr off_t kLongestPem = 1 << 20;

gnutls_datum_t Datum(const std::string& text) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
          static_cast<unsigned int>(text.size())};
}

// The whole file (a regular one, at most 1 MiB), or nullopt with the reason. what names it
// ("the certificate", "the key").
std::optional<std::string> ReadPem(const std::string& what, const std::string& path, bool secret,
                                   std::string* error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *error = fmt::format("cannot read {} {}: {}", what, path, std::strerror(errno));
    return std::nullopt;
  }
  struct stat info {};
  std::optional<std::string> text;
  if (::fstat(fd, &info) != 0) {
    *error = fmt::format("cannot read {} {}: {}", what, path, std::strerror(errno));
  } else if (!S_ISREG(info.st_mode)) {
    *error = fmt::format("{} {} is not a regular file", what, path);
  } else if (secret && (info.st_mode & 077) != 0) {
    // The words of the links' own refusal of such a key.
    *error = fmt::format("{} {} may be read by others: chmod 600 {}", what, path, path);
  } else if (info.st_size > kLongestPem) {
    *error = fmt::format("{} {} is longer than 1 MiB: not a PEM file", what, path);
  } else {
    std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    text = std::move(bytes);
  }
  ::close(fd);
  return text;
}

}  // namespace

std::optional<HttpTls> LoadConsoleTls(const std::string& certificatePath,
                                      const std::string& keyPath, std::string* error) {
  if (certificatePath.empty() || keyPath.empty()) {
    *error =
        "the station has no certificate and key to serve it with (qvhub config tls "
        "--certificate FILE --key FILE)";
    return std::nullopt;
  }
  HttpTls tls;
  // The key first: one that others may read is refused before anything else is said of it.
  std::optional<std::string> key = ReadPem("the key", keyPath, true, error);
  if (!key) return std::nullopt;
  std::optional<std::string> certificate =
      ReadPem("the certificate", certificatePath, false, error);
  if (!certificate) return std::nullopt;

  const gnutls_datum_t certificateData = Datum(*certificate);
  const gnutls_datum_t keyData = Datum(*key);
  gnutls_x509_crt_t* chain = nullptr;
  unsigned int chainLength = 0;
  int code =
      gnutls_x509_crt_list_import2(&chain, &chainLength, &certificateData, GNUTLS_X509_FMT_PEM, 0);
  if (code < 0) {
    *error = fmt::format("the certificate {} holds no PEM certificate ({})", certificatePath,
                         gnutls_strerror(code));
    return std::nullopt;
  }
  for (unsigned int i = 0; i < chainLength; ++i)
    gnutls_x509_crt_deinit(chain[i]);
  gnutls_free(chain);

  gnutls_x509_privkey_t parsed = nullptr;
  gnutls_x509_privkey_init(&parsed);
  code = gnutls_x509_privkey_import2(parsed, &keyData, GNUTLS_X509_FMT_PEM, nullptr, 0);
  gnutls_x509_privkey_deinit(parsed);
  if (code < 0) {
    *error = fmt::format("the key {} is not a PEM private key without a password ({})", keyPath,
                         gnutls_strerror(code));
    return std::nullopt;
  }

  // As the listener will take them: the pair must belong together.
  gnutls_certificate_credentials_t credentials = nullptr;
  gnutls_certificate_allocate_credentials(&credentials);
  code = gnutls_certificate_set_x509_key_mem2(credentials, &certificateData, &keyData,
                                              GNUTLS_X509_FMT_PEM, nullptr, 0);
  gnutls_certificate_free_credentials(credentials);
  if (code < 0) {
    *error = code == GNUTLS_E_CERTIFICATE_KEY_MISMATCH
                 ? fmt::format("the key {} is not the certificate {}'s", keyPath, certificatePath)
                 : fmt::format("the certificate {} and the key {} cannot be used together ({})",
                               certificatePath, keyPath, gnutls_strerror(code));
    return std::nullopt;
  }
  tls.certificatePem = std::move(*certificate);
  tls.keyPem = std::move(*key);
  return tls;
}

std::optional<ConsoleCertificateFacts> ConsoleCertificateFactsOf(const std::string& pem,
                                                                 const std::string& address) {
  gnutls_x509_crt_t certificate = nullptr;
  gnutls_x509_crt_init(&certificate);
  const gnutls_datum_t data = Datum(pem);
  if (gnutls_x509_crt_import(certificate, &data, GNUTLS_X509_FMT_PEM) < 0) {
    gnutls_x509_crt_deinit(certificate);
    return std::nullopt;
  }
  ConsoleCertificateFacts facts;
  facts.notAfter = static_cast<std::int64_t>(gnutls_x509_crt_get_expiration_time(certificate));
  in_addr parsed{};
  if (::inet_pton(AF_INET, address.c_str(), &parsed) == 1) {
    facts.namesAddress =
        gnutls_x509_crt_check_ip(certificate, reinterpret_cast<const unsigned char*>(&parsed),
                                 sizeof parsed, 0) != 0;
  }
  gnutls_x509_crt_deinit(certificate);
  return facts;
}

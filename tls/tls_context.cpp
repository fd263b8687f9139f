// The shared TLS settings of one side.
#include "tls/tls_context.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace {

std::string Why(const std::string& what) {
  std::string text = what;
  const unsigned long code = ERR_get_error();
  if (code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += std::string(" (") + buffer + ")";
  }
  ERR_clear_error();
  return text;
}

// The key log: the file SSLKEYLOGFILE named when a context was made, one for the process.
std::mutex g_keyLogMutex;
int g_keyLogFd = -1;
std::string g_keyLogPath;

// Opens the file that the environment names (0600, appended to); false when none is named.
bool OpenKeyLog() {
  const char* path = std::getenv("SSLKEYLOGFILE");
  if (path == nullptr || path[0] == '\0') return false;
  std::lock_guard lock(g_keyLogMutex);
  if (g_keyLogFd >= 0 && g_keyLogPath == path) return true;
  if (g_keyLogFd >= 0) ::close(g_keyLogFd);
  g_keyLogFd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  g_keyLogPath = path;
  return g_keyLogFd >= 0;
}

void AppendKeyLog(const SSL* /*ssl*/, const char* line) {
  std::lock_guard lock(g_keyLogMutex);
  if (g_keyLogFd < 0) return;
  std::string text = line;
  text += '\n';
  // One write per line (O_APPEND), so that several processes can share the file.
  [[maybe_unused]] const ssize_t written = ::write(g_keyLogFd, text.data(), text.size());
}

bool SecretFileIsPrivate(const std::string& path, std::string* error) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    *error = "cannot read the key " + path + ": " + std::strerror(errno);
    return false;
  }
  if ((info.st_mode & 077) != 0) {
    *error = "the key " + path + " may be read by others: chmod 600 " + path;
    return false;
  }
  return true;
}

}  // namespace

std::shared_ptr<TlsContext> TlsContext::Make(TlsSide side, const TlsFiles& files,
                                             std::string* error) {
  std::string local;
  std::string& why = error != nullptr ? *error : local;
  if (files.certificate.empty() || files.privateKey.empty() || files.ca.empty()) {
    why = "the certificate, its key and the CA must all be set (qvhub config tls)";
    return nullptr;
  }
  if (!SecretFileIsPrivate(files.privateKey, &why)) return nullptr;
  SSL_CTX* raw = SSL_CTX_new(side == TlsSide::kServer ? TLS_server_method() : TLS_client_method());
  if (raw == nullptr) {
    why = Why("cannot make a TLS context");
    return nullptr;
  }
  std::shared_ptr<TlsContext> context(new TlsContext(side, raw));
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  SSL_CTX_set_options(raw, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET | SSL_OP_NO_COMPRESSION |
                               SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_num_tickets(raw, 0);
  if (SSL_CTX_set_cipher_list(raw, "ECDHE+AESGCM:ECDHE+CHACHA20") != 1) {
    why = Why("cannot set the TLS 1.2 ciphers");
    return nullptr;
  }
  if (SSL_CTX_use_certificate_chain_file(raw, files.certificate.c_str()) != 1) {
    why = Why("cannot use the certificate " + files.certificate);
    return nullptr;
  }
  if (SSL_CTX_use_PrivateKey_file(raw, files.privateKey.c_str(), SSL_FILETYPE_PEM) != 1) {
    why = Why("cannot use the key " + files.privateKey);
    return nullptr;
  }
  if (SSL_CTX_check_private_key(raw) != 1) {
    why = Why("the key " + files.privateKey + " is not the certificate's");
    return nullptr;
  }
  if (SSL_CTX_load_verify_locations(raw, files.ca.c_str(), nullptr) != 1) {
    why = Why("cannot use the CA certificate " + files.ca);
    return nullptr;
  }
  if (side == TlsSide::kServer) {
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(files.ca.c_str());
    if (names != nullptr) SSL_CTX_set_client_CA_list(raw, names);
    SSL_CTX_set_verify(raw, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  } else {
    SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  }
  SSL_CTX_set_verify_depth(raw, 4);
  if (OpenKeyLog()) SSL_CTX_set_keylog_callback(raw, AppendKeyLog);
  if (X509* own = SSL_CTX_get0_certificate(raw)) {
    std::tm parts{};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(own), &parts) == 1) context->notAfter_ = timegm(&parts);
  }
  ERR_clear_error();
  return context;
}

TlsContext::~TlsContext() {
  SSL_CTX_free(context_);
}

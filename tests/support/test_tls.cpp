// The tests' TLS network.
#include "tests/support/test_tls.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>

#include <filesystem>

#include <qvelsocketctrl/tls_settings.h>

namespace qvtest {
namespace {

// A context of the side with the pair as its own and the CA as its trust.
SSL_CTX* ContextWith(bool server, const certs::KeyPair& pair, const certs::KeyPair& ca) {
  SSL_CTX* context = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  BIO* certificate =
      BIO_new_mem_buf(pair.certificatePem.data(), static_cast<int>(pair.certificatePem.size()));
  X509* own = PEM_read_bio_X509(certificate, nullptr, nullptr, nullptr);
  BIO_free(certificate);
  BIO* key = BIO_new_mem_buf(pair.keyPem.data(), static_cast<int>(pair.keyPem.size()));
  EVP_PKEY* ownKey = PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr);
  BIO_free(key);
  SSL_CTX_use_certificate(context, own);
  SSL_CTX_use_PrivateKey(context, ownKey);
  X509_free(own);
  EVP_PKEY_free(ownKey);
  BIO* authority =
      BIO_new_mem_buf(ca.certificatePem.data(), static_cast<int>(ca.certificatePem.size()));
  X509* caCertificate = PEM_read_bio_X509(authority, nullptr, nullptr, nullptr);
  BIO_free(authority);
  X509_STORE_add_cert(SSL_CTX_get_cert_store(context), caCertificate);
  X509_free(caCertificate);
  SSL_CTX_set_verify(context,
                     server ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT : SSL_VERIFY_PEER,
                     nullptr);
  return context;
}

}  // namespace

TestTls::TestTls(const TempHome& home, std::vector<std::string> serverIps)
    : folder_(home.path() + "/tls") {
  std::filesystem::create_directories(folder_);
  std::string error;
  ca_ =
      certs::MakeCa("test network CA", certs::ValidForDays(30), &error).value_or(certs::KeyPair{});
  EXPECT_FALSE(ca_.certificatePem.empty()) << error;
  EXPECT_TRUE(certs::WriteFile(folder_ + "/ca.pem", ca_.certificatePem, false, true, &error))
      << error;
  const certs::KeyPair server = Issue({"Server", {}, serverIps}, certs::ValidForDays(30));
  const std::string serverBase = Write("server", server);
  serverCertificate_ = serverBase + ".pem";
  serverKey_ = serverBase + ".key";
  const certs::KeyPair station = Issue({"Station", {}, {}}, certs::ValidForDays(30));
  station_ = ContextWith(false, station, ca_);
  server_ = ContextWith(true, server, ca_);
}

TestTls::~TestTls() {
  SSL_CTX_free(station_);
  SSL_CTX_free(server_);
}

certs::KeyPair TestTls::Issue(const certs::Holder& holder, certs::Validity validity) const {
  std::string error;
  auto issued = certs::Issue(ca_, holder, validity, &error);
  EXPECT_TRUE(issued) << error;
  return issued.value_or(certs::KeyPair{});
}

std::string TestTls::Write(const std::string& name, const certs::KeyPair& pair) const {
  const std::string base = folder_ + "/" + name;
  std::string error;
  EXPECT_TRUE(certs::WriteFile(base + ".pem", pair.certificatePem, false, true, &error)) << error;
  EXPECT_TRUE(certs::WriteFile(base + ".key", pair.keyPem, true, true, &error)) << error;
  return base;
}

void TestTls::StoreServer(bool plainToo, int handshakeTimeoutMs) const {
  settings::TlsSettings tls;
  tls.certificate = serverCertificate_;
  tls.privateKey = serverKey_;
  tls.ca = folder_ + "/ca.pem";
  tls.listen = true;
  tls.port = kTlsPort;
  tls.plain = plainToo;
  tls.handshakeTimeoutMs = handshakeTimeoutMs;
  EXPECT_EQ(settings::WriteTlsSettings(tls), ERROR_SUCCESS);
}

void TestTls::StoreClient(int set, const std::string& name, const std::string& guid) {
  certs::Holder holder{name, std::nullopt, {}};
  if (!guid.empty()) holder.guid = guid;
  const std::string base =
      Write("client-" + std::to_string(set), Issue(holder, certs::ValidForDays(30)));
  settings::TlsSettings tls;
  tls.certificate = base + ".pem";
  tls.privateKey = base + ".key";
  tls.ca = folder_ + "/ca.pem";
  tls.port = kTlsPort;
  EXPECT_EQ(settings::WriteTlsSettings(tls), ERROR_SUCCESS);
  EXPECT_EQ(settings::WriteClientUsesTls(set, true), ERROR_SUCCESS);
}

SSL_CTX* TestTls::StationContextWith(const certs::KeyPair& pair) const {
  return ContextWith(false, pair, ca_);
}

}  // namespace qvtest

// The console's certificate and key as a station reads them for --tls on: every file that
// cannot serve is named with its reason before anything listens, a key that others may read is
// refused as the station links refuse it, and what a browser will check is told.
#include "apps/qvhub/console/console_tls.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tls/certificates.h"

namespace {

class ConsoleTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qvhub-console-tls-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
    std::string error;
    const auto ca = certs::MakeCa("console CA", certs::ValidForDays(2), &error);
    ASSERT_TRUE(ca) << error;
    certs::Holder holder{"server", std::nullopt, {"127.0.0.7"}};
    const auto own = certs::Issue(*ca, holder, certs::ValidForDays(2), &error);
    const auto other =
        certs::Issue(*ca, {"other", std::nullopt, {}}, certs::ValidForDays(2), &error);
    const auto expired = certs::Issue(*ca, holder, {-7200, -3600}, &error);
    ASSERT_TRUE(own && other && expired) << error;
    own_ = *own;
    expired_ = *expired;
    Write("server.pem", own->certificatePem, 0644);
    Write("server.key", own->keyPem, 0600);
    Write("other.key", other->keyPem, 0600);
    Write("open.key", own->keyPem, 0644);
    Write("group.key", own->keyPem, 0640);
    Write("garbage.pem", "not a certificate\n", 0644);
    Write("garbage.key", "-----BEGIN PRIVATE KEY-----\nnope\n-----END PRIVATE KEY-----\n", 0600);
    Write("cert-as.key", own->certificatePem, 0600);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::string Path(const std::string& name) const { return folder_ + "/" + name; }
  void Write(const std::string& name, const std::string& text, mode_t mode) {
    std::ofstream(Path(name)) << text;
    ::chmod(Path(name).c_str(), mode);
  }

  std::string folder_;
  certs::KeyPair own_, expired_;
};

TEST_F(ConsoleTlsTest, ServesWithAPairThatBelongsTogetherAndNamesEveryOtherProblem) {
  const struct Case {
    const char* what;
    std::string certificate, key;
    std::string says;  // "" : loaded
  } cases[] = {
      {"the station's pair", Path("server.pem"), Path("server.key"), ""},
      {"none set", "", "", "no certificate and key to serve it with (qvhub config tls"},
      {"no key set", Path("server.pem"), "", "no certificate and key"},
      {"a key others may read", Path("server.pem"), Path("open.key"),
       "the key " + Path("open.key") + " may be read by others: chmod 600 " + Path("open.key")},
      {"a key its group may read", Path("server.pem"), Path("group.key"),
       "may be read by others: chmod 600"},
      {"a missing certificate", Path("missing.pem"), Path("server.key"),
       "cannot read the certificate " + Path("missing.pem") + ": No such file or directory"},
      {"a missing key", Path("server.pem"), Path("missing.key"),
       "cannot read the key " + Path("missing.key") + ": No such file or directory"},
      {"a folder for a certificate", folder_, Path("server.key"), "is not a regular file"},
      {"a certificate that is not PEM", Path("garbage.pem"), Path("server.key"),
       "the certificate " + Path("garbage.pem") + " holds no PEM certificate"},
      {"a key that is not a key", Path("server.pem"), Path("garbage.key"),
       "the key " + Path("garbage.key") + " is not a PEM private key"},
      {"a certificate where the key should be", Path("server.pem"), Path("cert-as.key"),
       "is not a PEM private key"},
      {"another certificate's key", Path("server.pem"), Path("other.key"),
       "the key " + Path("other.key") + " is not the certificate " + Path("server.pem") + "'s"},
  };
  for (const Case& c : cases) {
    std::string error;
    const std::optional<HttpTls> tls = LoadConsoleTls(c.certificate, c.key, &error);
    if (c.says.empty()) {
      ASSERT_TRUE(tls) << c.what << ": " << error;
      EXPECT_EQ(tls->certificatePem, own_.certificatePem);
      EXPECT_EQ(tls->keyPem, own_.keyPem);
    } else {
      EXPECT_FALSE(tls) << c.what;
      EXPECT_NE(error.find(c.says), std::string::npos) << c.what << ": " << error;
      EXPECT_EQ(error.find('\n'), std::string::npos) << c.what << ": one line";
    }
  }
}

TEST_F(ConsoleTlsTest, TellsWhatABrowserWillCheck) {
  const auto facts = ConsoleCertificateFactsOf(own_.certificatePem, "127.0.0.7");
  ASSERT_TRUE(facts);
  EXPECT_TRUE(facts->namesAddress);
  EXPECT_GT(facts->notAfter, std::time(nullptr) + 86400);
  EXPECT_FALSE(ConsoleCertificateFactsOf(own_.certificatePem, "127.0.0.8")->namesAddress);
  EXPECT_LT(ConsoleCertificateFactsOf(expired_.certificatePem, "127.0.0.7")->notAfter,
            std::time(nullptr));
  EXPECT_FALSE(ConsoleCertificateFactsOf("not a certificate", "127.0.0.7"));
}

}  // namespace

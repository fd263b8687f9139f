// Making and reading the network's certificates with OpenSSL.
#include "tls/certificates.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

namespace certs {
namespace {

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Extension = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using Names = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;

// OpenSSL's last error as text (and the queue emptied).
std::string Why(const char* what) {
  std::string text = what;
  const unsigned long code = ERR_get_error();
  if (code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += std::string(": ") + buffer;
  }
  ERR_clear_error();
  return text;
}

template <typename T>
std::optional<T> Fail(std::string* error, const std::string& why) {
  if (error != nullptr) *error = why;
  return std::nullopt;
}

std::string CertificatePem(X509* certificate) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1) return {};
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string KeyPem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return {};
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

Key NewKey() {
  return Key(EVP_EC_gen("P-256"));
}

// A certificate with a random serial, the validity, the subject's common name and the key.
Certificate Skeleton(const std::string& name, const Validity& validity, EVP_PKEY* key) {
  Certificate certificate(X509_new());
  if (!certificate) return nullptr;
  X509_set_version(certificate.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return nullptr;
  serial[0] &= 0x7f;  // positive
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  ASN1_INTEGER* asn1 = BN_to_ASN1_INTEGER(number, nullptr);
  BN_free(number);
  if (asn1 == nullptr) return nullptr;
  X509_set_serialNumber(certificate.get(), asn1);
  ASN1_INTEGER_free(asn1);
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), validity.fromSeconds);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), validity.untilSeconds);
  X509_NAME* subject = X509_get_subject_name(certificate.get());
  if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1,
                                 0) != 1) {
    return nullptr;
  }
  if (X509_set_pubkey(certificate.get(), key) != 1) return nullptr;
  return certificate;
}

bool AddExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  Extension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
  return extension && X509_add_ext(certificate, extension.get(), -1) == 1;
}

bool AddNames(X509* certificate, const Holder& holder) {
  Names names(GENERAL_NAMES_new());
  if (!names) return false;
  const auto add = [&](int type, ASN1_STRING* value) {
    GENERAL_NAME* name = GENERAL_NAME_new();
    if (name == nullptr) {
      ASN1_STRING_free(value);
      return false;
    }
    GENERAL_NAME_set0_value(name, type, value);
    return sk_GENERAL_NAME_push(names.get(), name) > 0;
  };
  if (holder.guid) {
    ASN1_IA5STRING* uri = ASN1_IA5STRING_new();
    const std::string text = "urn:uuid:" + *holder.guid;
    if (uri == nullptr || ASN1_STRING_set(uri, text.data(), static_cast<int>(text.size())) != 1 ||
        !add(GEN_URI, uri)) {
      return false;
    }
  }
  for (const std::string& ip : holder.ips) {
    ASN1_OCTET_STRING* address = a2i_IPADDRESS(ip.c_str());
    if (address == nullptr || !add(GEN_IPADD, address)) return false;
  }
  if (sk_GENERAL_NAME_num(names.get()) == 0) return true;
  return X509_add1_ext_i2d(certificate, NID_subject_alt_name, names.get(), 0, 0) == 1;
}

std::int64_t UnixTime(const ASN1_TIME* time) {
  std::tm parts{};
  if (ASN1_TIME_to_tm(time, &parts) != 1) return 0;
  return static_cast<std::int64_t>(timegm(&parts));
}

std::string NameText(const X509_NAME* name) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio) return {};
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

Validity ValidForDays(int days) {
  return Validity{-300, static_cast<std::int64_t>(days) * 86400};
}

std::optional<KeyPair> MakeCa(const std::string& name, const Validity& validity,
                              std::string* error) {
  Key key = NewKey();
  if (!key) return Fail<KeyPair>(error, Why("cannot make a key"));
  Certificate certificate = Skeleton(name, validity, key.get());
  if (!certificate) return Fail<KeyPair>(error, Why("cannot make the CA certificate"));
  X509_set_issuer_name(certificate.get(), X509_get_subject_name(certificate.get()));
  if (!AddExtension(certificate.get(), certificate.get(), NID_basic_constraints,
                    "critical,CA:TRUE,pathlen:0") ||
      !AddExtension(certificate.get(), certificate.get(), NID_key_usage,
                    "critical,keyCertSign,cRLSign") ||
      !AddExtension(certificate.get(), certificate.get(), NID_subject_key_identifier, "hash") ||
      X509_sign(certificate.get(), key.get(), EVP_sha256()) == 0) {
    return Fail<KeyPair>(error, Why("cannot sign the CA certificate"));
  }
  return KeyPair{CertificatePem(certificate.get()), KeyPem(key.get())};
}

std::optional<KeyPair> Issue(const KeyPair& ca, const Holder& holder, const Validity& validity,
                             std::string* error) {
  Bio certificateBio(
      BIO_new_mem_buf(ca.certificatePem.data(), static_cast<int>(ca.certificatePem.size())));
  Certificate caCertificate(PEM_read_bio_X509(certificateBio.get(), nullptr, nullptr, nullptr));
  Bio keyBio(BIO_new_mem_buf(ca.keyPem.data(), static_cast<int>(ca.keyPem.size())));
  Key caKey(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  if (!caCertificate || !caKey) return Fail<KeyPair>(error, Why("the CA's files cannot be read"));
  if (X509_check_private_key(caCertificate.get(), caKey.get()) != 1) {
    return Fail<KeyPair>(error, Why("the CA's key is not its certificate's"));
  }
  Key key = NewKey();
  if (!key) return Fail<KeyPair>(error, Why("cannot make a key"));
  Certificate certificate = Skeleton(holder.name, validity, key.get());
  if (!certificate) return Fail<KeyPair>(error, Why("cannot make the certificate"));
  X509_set_issuer_name(certificate.get(), X509_get_subject_name(caCertificate.get()));
  if (!AddNames(certificate.get(), holder)) {
    return Fail<KeyPair>(error, Why("cannot name the station in the certificate"));
  }
  if (!AddExtension(certificate.get(), caCertificate.get(), NID_basic_constraints,
                    "critical,CA:FALSE") ||
      !AddExtension(certificate.get(), caCertificate.get(), NID_key_usage,
                    "critical,digitalSignature") ||
      !AddExtension(certificate.get(), caCertificate.get(), NID_ext_key_usage,
                    "serverAuth,clientAuth") ||
      !AddExtension(certificate.get(), caCertificate.get(), NID_authority_key_identifier,
                    "keyid:always") ||
      X509_sign(certificate.get(), caKey.get(), EVP_sha256()) == 0) {
    return Fail<KeyPair>(error, Why("cannot sign the certificate"));
  }
  return KeyPair{CertificatePem(certificate.get()), KeyPem(key.get())};
}

std::optional<std::vector<Facts>> ReadFacts(const std::string& pem, std::string* error) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::vector<Facts> all;
  while (X509* raw = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    Certificate certificate(raw);
    Facts facts;
    facts.subject = NameText(X509_get_subject_name(raw));
    facts.issuer = NameText(X509_get_issuer_name(raw));
    char common[256] = {};
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(raw), NID_commonName, common,
                                  sizeof common) > 0) {
      facts.commonName = common;
    }
    Names names(
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(raw, NID_subject_alt_name, nullptr, nullptr)));
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
      const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
      if (name->type == GEN_URI) {
        const ASN1_STRING* uri = name->d.uniformResourceIdentifier;
        facts.uris.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                                static_cast<std::size_t>(ASN1_STRING_length(uri)));
      } else if (name->type == GEN_IPADD && ASN1_STRING_length(name->d.iPAddress) == 4) {
        const unsigned char* b = ASN1_STRING_get0_data(name->d.iPAddress);
        facts.ips.push_back(std::to_string(b[0]) + "." + std::to_string(b[1]) + "." +
                            std::to_string(b[2]) + "." + std::to_string(b[3]));
      }
    }
    facts.notBefore = UnixTime(X509_get0_notBefore(raw));
    facts.notAfter = UnixTime(X509_get0_notAfter(raw));
    facts.isCa = X509_check_ca(raw) != 0;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(raw, EVP_sha256(), digest, &length) == 1) {
      static const char kHex[] = "0123456789ABCDEF";
      for (unsigned int i = 0; i < length; ++i) {
        if (i > 0) facts.sha256 += ':';
        facts.sha256 += kHex[digest[i] >> 4];
        facts.sha256 += kHex[digest[i] & 15];
      }
    }
    all.push_back(std::move(facts));
  }
  ERR_clear_error();  // the end of the text reads as an error
  if (all.empty()) return Fail<std::vector<Facts>>(error, "no PEM certificate in it");
  return all;
}

bool KeyMatches(const KeyPair& pair, std::string* error) {
  Bio certificateBio(
      BIO_new_mem_buf(pair.certificatePem.data(), static_cast<int>(pair.certificatePem.size())));
  Certificate certificate(PEM_read_bio_X509(certificateBio.get(), nullptr, nullptr, nullptr));
  Bio keyBio(BIO_new_mem_buf(pair.keyPem.data(), static_cast<int>(pair.keyPem.size())));
  Key key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  if (!certificate || !key) {
    if (error != nullptr) *error = Why("the certificate or the key cannot be read");
    return false;
  }
  const bool matches = X509_check_private_key(certificate.get(), key.get()) == 1;
  ERR_clear_error();
  if (!matches && error != nullptr) *error = "the key is not the certificate's";
  return matches;
}

bool WriteFile(const std::string& path, const std::string& text, bool secret, bool replace,
               std::string* error) {
  const std::string temporary = path + ".new";
  ::unlink(temporary.c_str());  // one an earlier writer left when it was stopped
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                        secret ? 0600 : 0644);
  if (fd < 0) {
    if (error != nullptr) *error = "cannot write " + temporary + ": " + std::strerror(errno);
    return false;
  }
  // The mode is set whatever the umask says: a key must never be readable by others.
  ::fchmod(fd, secret ? 0600 : 0644);
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  const bool whole = written == text.size() && ::fsync(fd) == 0;
  const int saved = errno;
  ::close(fd);
  if (!whole) {
    ::unlink(temporary.c_str());
    if (error != nullptr) *error = "cannot write " + path + ": " + std::strerror(saved);
    return false;
  }
  // link() refuses an existing file: it is kept unless the caller replaces it.
  const int placed =
      replace ? ::rename(temporary.c_str(), path.c_str()) : ::link(temporary.c_str(), path.c_str());
  const int placeError = errno;
  if (!replace) ::unlink(temporary.c_str());
  if (placed != 0) {
    if (replace) ::unlink(temporary.c_str());
    if (error != nullptr) {
      *error = placeError == EEXIST ? path + " exists already"
                                    : "cannot write " + path + ": " + std::strerror(placeError);
    }
    return false;
  }
  return true;
}

std::optional<std::string> ReadFile(const std::string& path, std::string* error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail<std::string>(error, "cannot read " + path + ": " + std::strerror(errno));
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > (1u << 20)) break;  // no certificate file is this large
  }
  ::close(fd);
  return text;
}

}  // namespace certs

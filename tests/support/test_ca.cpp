/*
 * Builds a throwaway certificate authority with OpenSSL and signs server certificates with it. The
 * constructor makes the CA key and self-signed certificate, keeps both as PEM text and writes the
 * certificate alone to a bundle file in a fresh folder, which the destructor removes. Issue parses
 * that PEM again on each call, so no OpenSSL object outlives the function that made it. Both paths
 * fill a certificate through the same helpers and sign it as their last change, since the
 * signature covers all that was set before.
 */
#include "support/test_ca.hpp"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace vemora::testing {

namespace {

// One deleter for the OpenSSL types used here; overload resolution picks the matching free
// function, so an exception from require leaks none of the owned objects.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

std::string toPem(X509* cert) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  require(PEM_write_bio_X509(bio.get(), cert) == 1, "write certificate");
  // The pointer refers to memory the BIO owns, so the text is copied into the string before the
  // BIO is freed on return.
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return {data, static_cast<std::size_t>(n)};
}

std::string toPem(EVP_PKEY* key) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  require(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "write key");
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return {data, static_cast<std::size_t>(n)};
}

Owned<X509> certFromPem(const std::string& pem) {
  Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Owned<X509> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  require(cert != nullptr, "read certificate");
  return cert;
}

Owned<EVP_PKEY> keyFromPem(const std::string& pem) {
  Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Owned<EVP_PKEY> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  require(key != nullptr, "read key");
  return key;
}

// The value uses OpenSSL's configuration syntax. The context supplies the keys that "hash" and
// "keyid" are computed from, so the public key must already be set. X509_add_ext stores a copy,
// leaving `ext` to be freed here.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  require(ext != nullptr, "make extension");
  require(X509_add_ext(cert, ext.get(), -1) == 1, "add extension");
}

// A certificate for `subject` and `key`, with validity and serial filled in.
Owned<X509> newCert(const std::string& subject, EVP_PKEY* key) {
  Owned<X509> cert(X509_new());
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  require(X509_set_version(cert.get(), 2) == 1, "version");
  unsigned char serial[8];
  require(RAND_bytes(serial, sizeof serial) == 1, "serial");
  // Clearing the top bit keeps the serial below 2^63, so its DER form fits in eight bytes without
  // a leading zero: 0xff becomes 0x7f.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Starting an hour back lets a client with a slightly slow clock accept the certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  require(X509_set_pubkey(cert.get(), key) == 1, "public key");
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(subject.c_str()), -1, -1, 0);
  return cert;
}

// The 16-byte buffer fits either result: 4 bytes for IPv4, 16 for IPv6.
bool isIp(const std::string& name) {
  unsigned char buf[16];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

}  // namespace

TestCa::TestCa() {
  Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
  require(key != nullptr, "CA key");
  Owned<X509> cert = newCert("vemora test CA", key.get());
  // Issuer equal to subject makes this self-signed; Issue later copies the same name as issuer.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  addExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // Issue's "keyid:always" copies this identifier and fails if the CA certificate lacks it.
  addExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  require(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "sign CA");
  ca_ = {toPem(cert.get()), toPem(key.get())};

  std::string templ = (std::filesystem::temp_directory_path() / "vemora-ca-XXXXXX").string();
  // mkdtemp replaces the X's in place, so `templ` holds the real path afterwards.
  require(mkdtemp(templ.data()) != nullptr, "temporary folder");
  dir_ = templ;
  bundlePath_ = dir_ + "/ca.pem";
  // The temporary stream closes at the end of the statement, so the file is complete when the
  // constructor returns.
  std::ofstream(bundlePath_) << ca_.certPem;
}

TestCa::~TestCa() {
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

CertKey TestCa::Issue(const std::vector<std::string>& names) const {
  Owned<X509> caCert = certFromPem(ca_.certPem);
  Owned<EVP_PKEY> caKey = keyFromPem(ca_.keyPem);
  Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
  require(key != nullptr, "server key");
  Owned<X509> cert = newCert(names.empty() ? "server" : names.front(), key.get());
  X509_set_issuer_name(cert.get(), X509_get_subject_name(caCert.get()));
  std::string san;
  for (const auto& name : names) {
    if (!san.empty()) san += ',';
    san += (isIp(name) ? "IP:" : "DNS:") + name;
  }
  addExtension(cert.get(), caCert.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(cert.get(), caCert.get(), NID_key_usage, "critical,digitalSignature");
  addExtension(cert.get(), caCert.get(), NID_ext_key_usage, "serverAuth");
  addExtension(cert.get(), caCert.get(), NID_authority_key_identifier, "keyid:always");
  // An empty list yields a certificate named "server" without this extension.
  if (!san.empty()) addExtension(cert.get(), caCert.get(), NID_subject_alt_name, san);
  require(X509_sign(cert.get(), caKey.get(), EVP_sha256()) > 0, "sign server certificate");
  return {toPem(cert.get()), toPem(key.get())};
}

}  // namespace vemora::testing

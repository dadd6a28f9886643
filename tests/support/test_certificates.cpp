/*
 * Builds a throwaway certificate authority with OpenSSL. The constructor makes a P-256 key and a
 * self-signed CA certificate, writes both as PEM, and adds a copy under its subject-hash name.
 * issue() reads that key and certificate back from disk to sign leaf certificates with chosen
 * names and validity spans. Each OpenSSL step goes through check(), which throws
 * std::runtime_error, while the unique_ptr deleters free keys, certificates and files as the
 * exception unwinds.
 */
#include "test_certificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace test_certificates {

namespace {

// Validity spans are offsets in seconds from now, so one day is 86400.
constexpr long DAY = 24L * 60 * 60;

struct pkey_free {
  void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct x509_free {
  void operator()(X509 *x) const { X509_free(x); }
};
struct file_close {
  void operator()(FILE *f) const { fclose(f); }
};
using key_ptr = std::unique_ptr<EVP_PKEY, pkey_free>;
using cert_ptr = std::unique_ptr<X509, x509_free>;

void check(bool ok, const std::string &what) {
  if (!ok)
    throw std::runtime_error("cannot " + what);
}

// The context names issuer and subject because values such as "hash" for the subject key
// identifier are computed from them.
void add_extension(X509 *cert, X509 *issuer, int nid, const std::string &value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr && X509_add_ext(cert, ext, -1) == 1, "add extension " + value);
  X509_EXTENSION_free(ext);
}

// A certificate for subject with key, valid over the given span, not yet signed.
cert_ptr new_certificate(const std::string &subject, EVP_PKEY *key, long from, long to) {
  // The serial is the current time in seconds times 1000 plus a counter shared by every call.
  // Certificates made in the same second still differ: at time 5 with counter 2 the serial is
  // 5002.
  static long serial = 1;
  cert_ptr cert(X509_new());
  X509_NAME *name = X509_get_subject_name(cert.get());
  // A version value of 2 means X.509 v3, the version that carries extensions.
  check(cert && X509_set_version(cert.get(), 2) == 1 &&
            ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), time(nullptr) * 1000 + serial++) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(cert.get()), from) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(cert.get()), to) != nullptr &&
            X509_set_pubkey(cert.get(), key) == 1 &&
            X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char *>(subject.c_str()), -1,
                                       -1, 0) == 1,
        "build the certificate of " + subject);
  return cert;
}

void write_pem(const std::string &path, X509 *cert, EVP_PKEY *key) {
  // A null cert or key is simply not written, so one helper writes certificate-only and key-only
  // files; the key is written without encryption.
  std::unique_ptr<FILE, file_close> out(fopen(path.c_str(), "w"));
  check(out && (!cert || PEM_write_X509(out.get(), cert) == 1) &&
            (!key || PEM_write_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1),
        "write " + path);
}

key_ptr read_key(const std::string &path) {
  std::unique_ptr<FILE, file_close> in(fopen(path.c_str(), "r"));
  check(in != nullptr, "open " + path);
  key_ptr key(PEM_read_PrivateKey(in.get(), nullptr, nullptr, nullptr));
  check(key != nullptr, "read " + path);
  return key;
}

cert_ptr read_certificate(const std::string &path) {
  std::unique_ptr<FILE, file_close> in(fopen(path.c_str(), "r"));
  check(in != nullptr, "open " + path);
  cert_ptr cert(PEM_read_X509(in.get(), nullptr, nullptr, nullptr));
  check(cert != nullptr, "read " + path);
  return cert;
}

}  // namespace

authority::authority(const std::string &dir)
    : dir_(dir), certificate_(dir + "/ca.crt"), key_(dir + "/ca.key"), directory_(dir + "/ca.d") {
  key_ptr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "make the authority's key");
  cert_ptr cert = new_certificate("tuvo test authority", key.get(), -DAY, 30 * DAY);
  // Issuer and subject are the same name, and the extensions below also pass the certificate as
  // its own issuer.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  add_extension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  // Signed with its own key, so the authority certificate verifies against itself.
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "sign the authority");
  write_pem(certificate_, cert.get(), nullptr);
  write_pem(key_, nullptr, key.get());
  // The name OpenSSL looks for in a hashed directory: the subject's hash.
  std::filesystem::create_directories(directory_);
  char hashed[16];
  // %08lx prints the hash as eight hex digits and ".0" is appended, so 16 bytes hold the ten
  // characters and the terminator.
  snprintf(hashed, sizeof hashed, "%08lx.0", X509_subject_name_hash(cert.get()));
  write_pem(directory_ + "/" + hashed, cert.get(), nullptr);
}

files authority::issue(const std::string &stem, const std::vector<std::string> &names,
                       long from_seconds, long to_seconds, bool self_signed) const {
  files out{dir_ + "/" + stem + ".crt", dir_ + "/" + stem + ".key"};
  key_ptr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "make a key for " + stem);
  cert_ptr cert = new_certificate(stem, key.get(), from_seconds, to_seconds);
  // A self-signed leaf reads nothing from disk; otherwise the authority's key and certificate are
  // read from the files the constructor wrote, so those files must still exist.
  key_ptr ca_key = self_signed ? nullptr : read_key(key_);
  cert_ptr ca_cert = self_signed ? nullptr : read_certificate(certificate_);
  X509 *issuer = self_signed ? cert.get() : ca_cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer));
  std::string alt;
  for (const std::string &name : names)
    alt += (alt.empty() ? "" : ",") + name;
  add_extension(cert.get(), issuer, NID_subject_alt_name, alt);
  add_extension(cert.get(), issuer, NID_basic_constraints, "CA:FALSE");
  add_extension(cert.get(), issuer, NID_ext_key_usage, "serverAuth,clientAuth");
  // The signing key is the leaf's own key when self-signed and the authority's key otherwise,
  // matching the issuer name set above.
  check(X509_sign(cert.get(), self_signed ? key.get() : ca_key.get(), EVP_sha256()) > 0,
        "sign " + stem);
  write_pem(out.certificate, cert.get(), nullptr);
  write_pem(out.key, nullptr, key.get());
  return out;
}

// The kinds differ only in names, validity span or signer; for example, EXPIRED spans from 30 days
// ago to one day ago.
files authority::server_certificate(kind k, const std::string &stem) const {
  const std::vector<std::string> local = {"IP:127.0.0.1", "DNS:localhost"};
  switch (k) {
    case kind::TRUSTED:
      return issue(stem, local, -DAY, 30 * DAY);
    case kind::OTHER_NAME:
      return issue(stem, {"DNS:other.invalid"}, -DAY, 30 * DAY);
    case kind::EXPIRED:
      return issue(stem, local, -30 * DAY, -DAY);
    case kind::SELF_SIGNED:
      return issue(stem, local, -DAY, 30 * DAY, true);
  }
  // Reached only for a value outside the four enumerators, since every case returns.
  throw std::runtime_error("unknown certificate kind");
}

}  // namespace test_certificates

// Certificates for TLS tests, made with OpenSSL when the test runs: a private
// certificate authority and the server certificates the suites need, so that
// no test depends on the machine's own trusted certificates.
//
//   test_certificates::authority ca(dir);
//   auto server = ca.server_certificate(test_certificates::kind::TRUSTED, "server");
//   ... serve with server.certificate / server.key,
//   ... run the program with "--ca-certificate=" + ca.certificate()
#pragma once

#include <string>
#include <vector>

namespace test_certificates {

// A certificate and its private key, both PEM files.
struct files {
  std::string certificate;
  std::string key;
};

// The server certificates the suites try the program against.
enum class kind {
  TRUSTED,      // issued by the authority for 127.0.0.1 and localhost, valid now
  OTHER_NAME,   // issued by the authority for other.invalid only
  EXPIRED,      // issued by the authority for 127.0.0.1 and localhost, expired yesterday
  SELF_SIGNED,  // for 127.0.0.1 and localhost, signed by its own key
};

// A private certificate authority whose files live in a directory of the
// test's.  Throws std::runtime_error when OpenSSL fails.
class authority {
 public:
  explicit authority(const std::string &dir);
  // The authority's certificate (PEM), for --ca-certificate.
  const std::string &certificate() const { return certificate_; }
  // A hashed certificate directory holding only the authority, for --ca-directory.
  const std::string &directory() const { return directory_; }

  // A certificate for names ("IP:..." or "DNS:..." entries of the subject
  // alternative name), valid from now + from_seconds to now + to_seconds,
  // written as <dir>/<stem>.crt and <dir>/<stem>.key; issued by the
  // authority, or signed by its own key when self_signed.
  files issue(const std::string &stem, const std::vector<std::string> &names, long from_seconds,
              long to_seconds, bool self_signed = false) const;
  // One certificate of the given kind.
  files server_certificate(kind k, const std::string &stem) const;

 private:
  std::string dir_;
  std::string certificate_;
  std::string key_;
  std::string directory_;
};

}  // namespace test_certificates

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "app/settings.h"
#include "core/options.h"
#include "core/status.h"
#include "net/connect.h"
#include "net/ssl.h"
#include "test_util.h"
#include "url/url.h"

namespace {

// A key and a self-signed certificate for "localhost", valid from
// days_from to days_to relative to now.
struct credentials {
  EVP_PKEY *key = nullptr;
  X509 *cert = nullptr;
  credentials(long days_from, long days_to) {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), days_from * 86400);
    X509_gmtime_adj(X509_getm_notAfter(cert), days_to * 86400);
    X509_set_pubkey(cert, key);
    X509_NAME *name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION *names =
        X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    X509_add_ext(cert, names, -1);
    X509_EXTENSION_free(names);
    X509_sign(cert, key, EVP_sha256());
  }
  ~credentials() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  // The certificate alone, as a file of trusted certificates.
  void write_certificate(const std::string &path) const {
    FILE *f = fopen(path.c_str(), "w");
    PEM_write_X509(f, cert);
    fclose(f);
  }
  // Certificate and key in one PEM file.
  void write_pem(const std::string &path) const {
    FILE *f = fopen(path.c_str(), "w");
    PEM_write_X509(f, cert);
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    fclose(f);
  }
};

enum class behaviour {
  SEND_PAYLOAD,   // answer the request head, then wait for the client to close
  SEND_AND_DROP,  // answer, then close the socket without a close-notify
  SILENT,         // say nothing, wait for the client to close
};

// A TLS server on 127.0.0.1 serving one connection: after the handshake it
// either answers the request head with one large record or stays silent,
// then waits for the client to close.
class tls_server {
 public:
  tls_server(const credentials &creds, behaviour how, std::string payload = "")
      : payload_(std::move(payload)), how_(how) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, creds.cert);
    SSL_CTX_use_PrivateKey(ctx_, creds.key);
    // Ask for a client certificate, accept whatever comes.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, [](int, X509_STORE_CTX *) { return 1; });
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    bind(listen_, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    listen(listen_, 1);
    getsockname(listen_, reinterpret_cast<sockaddr *>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~tls_server() {
    thread_.join();
    close(listen_);
    SSL_CTX_free(ctx_);
  }
  uint16_t port() const { return port_; }
  // Valid once the client has closed (the thread is joined by wait()).
  void wait() {
    if (thread_.joinable())
      thread_.join();
    thread_ = std::thread([] {});
  }
  std::string servername;
  bool got_client_cert = false;
  std::string request;

 private:
  void serve() {
    pollfd p{listen_, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0)
      return;
    int fd = accept(listen_, nullptr, nullptr);
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    SSL *ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      const char *name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
      servername = name ? name : "";
      X509 *peer = SSL_get1_peer_certificate(ssl);
      got_client_cert = peer != nullptr;
      X509_free(peer);
      talk(ssl);
    }
    SSL_free(ssl);
    close(fd);
  }
  void talk(SSL *ssl) {
    char buf[4096];
    int n;
    if (how_ != behaviour::SILENT) {
      while (request.find("\r\n\r\n") == std::string::npos &&
             (n = SSL_read(ssl, buf, sizeof buf)) > 0)
        request.append(buf, static_cast<size_t>(n));
      SSL_write(ssl, payload_.data(), static_cast<int>(payload_.size()));
    }
    if (how_ == behaviour::SEND_AND_DROP)
      return;
    while (SSL_read(ssl, buf, sizeof buf) > 0) {
    }
  }

  SSL_CTX *ctx_ = nullptr;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::string payload_;
  behaviour how_;
  std::thread thread_;
};

const credentials &valid_creds() {
  static credentials c(-1, 30);
  return c;
}

class Ssl : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    writable_settings().timeout = 10;
    writable_settings().sslcertfile.reset();
    writable_settings().sslcertkey.reset();
    writable_settings().check_certificate = 1;
    writable_settings().ca_directory.reset();
    trust_dir_ = make_temp_dir("ssl-trust");
    trust(valid_creds());
  }
  void TearDown() override {
    writable_settings().sslcertfile.reset();
    writable_settings().sslcertkey.reset();
    writable_settings().ca_certificate.reset();
    writable_settings().ca_directory.reset();
    writable_settings().check_certificate = 1;
    std::filesystem::remove_all(trust_dir_);
  }

  // Makes creds' self-signed certificate the one the next context trusts.
  void trust(const credentials &creds) {
    writable_settings().ca_certificate = trust_dir_ + "/trusted.pem";
    creds.write_certificate(*opt.ca_certificate);
  }

  // Connects and runs the handshake; the socket and connection go to the
  // caller.
  int handshake(const ssl_ctx_ptr &ctx, uint16_t port, const std::string &host, unique_fd &sock,
                ssl_conn &con) {
    in_addr lo;
    lo.s_addr = htonl(INADDR_LOOPBACK);
    sock.reset(connect_to_one(lo, port, 1));
    if (!sock)
      return -1;
    return connect_ssl(con, ctx.get(), sock.get(), host);
  }

  std::string trust_dir_;
};

}  // namespace

TEST_F(Ssl, ReadsTakeBufferedPlaintextBeforeWaitingOnTheSocket) {
  std::string payload(10000, '\0');
  for (size_t i = 0; i < payload.size(); i++)
    payload[i] = static_cast<char>('a' + i % 26);
  tls_server srv(valid_creds(), behaviour::SEND_PAYLOAD, payload);
  ssl_ctx_ptr ctx;
  ASSERT_EQ(init_ssl(ctx), 0);
  unique_fd sock;
  ssl_conn con;
  ASSERT_EQ(handshake(ctx, srv.port(), "localhost", sock, con), 0);
  std::string request = "GET / HTTP/1.0\r\n\r\n";
  EXPECT_GT(ssl_iwrite(con.get(), request.data(), request.size()), 0);

  // The whole payload comes in one record; the server then stays silent, so
  // a read that waited on the socket for the decrypted rest would time out.
  writable_settings().timeout = 1;
  std::string got;
  char buf[100];
  for (int i = 0; i < 1000 && got.size() < payload.size(); i++) {
    ssize_t n = ssl_iread(con.get(), buf, sizeof buf);
    ASSERT_GT(n, 0) << "after " << got.size() << " bytes, errno " << errno;
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, payload);
  con.reset();
  sock.reset();
  srv.wait();
  EXPECT_EQ(srv.request, request);
  EXPECT_EQ(srv.servername, "localhost");
  EXPECT_FALSE(srv.got_client_cert);
}

TEST_F(Ssl, ServerClosingWithoutCloseNotifyEndsTheStream) {
  tls_server srv(valid_creds(), behaviour::SEND_AND_DROP, "whole body");
  ssl_ctx_ptr ctx;
  ASSERT_EQ(init_ssl(ctx), 0);
  unique_fd sock;
  ssl_conn con;
  ASSERT_EQ(handshake(ctx, srv.port(), "localhost", sock, con), 0);
  std::string request = "GET /\r\n\r\n";
  ASSERT_GT(ssl_iwrite(con.get(), request.data(), request.size()), 0);
  std::string got;
  char buf[4];
  ssize_t n;
  for (int i = 0; i < 100 && (n = ssl_iread(con.get(), buf, sizeof buf)) > 0; i++)
    got.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(n, 0);
  EXPECT_EQ(got, "whole body");
  con.reset();
  sock.reset();
  srv.wait();
}

// Each faulty certificate stops the handshake with its own reason; with
// checking off the handshake goes through and the reason is still known, for
// the warning.
TEST_F(Ssl, ServerCertificateProblemsAreNamed) {
  credentials stranger(-1, 30), expired(-30, -1), early(10, 30);
  struct row {
    const char *name;
    const credentials &served;
    const credentials &trusted;
    const char *host;
    std::optional<std::string> problem;
  } rows[] = {
      {"trusted, by address", valid_creds(), valid_creds(), "127.0.0.1", std::nullopt},
      {"trusted, by name", valid_creds(), valid_creds(), "localhost", std::nullopt},
      {"self-signed and unknown", stranger, valid_creds(), "localhost", "self-signed certificate"},
      {"expired", expired, expired, "localhost", "certificate expired"},
      {"not yet valid", early, early, "localhost", "certificate not yet valid"},
      {"another name", valid_creds(), valid_creds(), "example.org", "name mismatch"},
      {"another address", valid_creds(), valid_creds(), "127.0.0.2", "address mismatch"},
  };
  for (int check : {1, 0}) {
    for (const row &r : rows) {
      SCOPED_TRACE(std::string(r.name) + (check ? ", checked" : ", not checked"));
      writable_settings().check_certificate = check;
      trust(r.trusted);
      tls_server srv(r.served, behaviour::SILENT);
      ssl_ctx_ptr ctx;
      ASSERT_EQ(init_ssl(ctx), 0);
      unique_fd sock;
      ssl_conn con;
      EXPECT_EQ(handshake(ctx, srv.port(), r.host, sock, con), check && r.problem ? 1 : 0);
      EXPECT_EQ(certificate_problem(con.get()), r.problem);
      ssl_printerrors();
      con.reset();
      sock.reset();
      srv.wait();
    }
  }
}

// Literal addresses are not sent as a server name; names are.
TEST_F(Ssl, ServerNameIsSentForNamesOnly) {
  for (const char *host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    tls_server srv(valid_creds(), behaviour::SILENT);
    ssl_ctx_ptr ctx;
    ASSERT_EQ(init_ssl(ctx), 0);
    unique_fd sock;
    ssl_conn con;
    EXPECT_EQ(handshake(ctx, srv.port(), host, sock, con), 0);
    con.reset();
    sock.reset();
    srv.wait();
    EXPECT_EQ(srv.servername, std::string(host) == "localhost" ? "localhost" : "");
  }
}

// Trusted certificates the user names but that cannot be read leave no
// context: better no HTTPS than a run that silently trusts less.
TEST_F(Ssl, UnreadableTrustFilesFailTheContext) {
  struct row {
    const char *name;
    std::optional<std::string> file, directory;
  } rows[] = {
      {"missing file", trust_dir_ + "/missing.pem", std::nullopt},
      {"file without certificates", trust_dir_ + "/empty.pem", std::nullopt},
      {"missing directory", std::nullopt, trust_dir_ + "/missing.d"},
  };
  write_file_text(trust_dir_ + "/empty.pem", "");
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    writable_settings().ca_certificate = r.file;
    writable_settings().ca_directory = r.directory;
    ssl_ctx_ptr ctx;
    EXPECT_EQ(init_ssl(ctx), SSL_CONTEXT_FAILED);
    EXPECT_FALSE(ctx);
    ssl_printerrors();
  }
}

// Nothing older than TLS 1.2 is offered.
TEST_F(Ssl, OldestVersionOfferedIsTls12) {
  ssl_ctx_ptr ctx;
  ASSERT_EQ(init_ssl(ctx), 0);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx.get()), TLS1_2_VERSION);
}

TEST_F(Ssl, StalledServerTimesOut) {
  tls_server srv(valid_creds(), behaviour::SILENT);
  ssl_ctx_ptr ctx;
  ASSERT_EQ(init_ssl(ctx), 0);
  unique_fd sock;
  ssl_conn con;
  ASSERT_EQ(handshake(ctx, srv.port(), "localhost", sock, con), 0);
  writable_settings().timeout = 1;
  char buf[16];
  errno = 0;
  EXPECT_EQ(ssl_iread(con.get(), buf, sizeof buf), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  con.reset();
  sock.reset();
  srv.wait();
}

TEST_F(Ssl, ClientCertificateAndKeyFiles) {
  std::string dir = make_temp_dir("ssl-cert");
  std::string pem = dir + "/client.pem";
  credentials client(-1, 30);
  client.write_pem(pem);
  struct row {
    const char *name;
    std::optional<std::string> certfile, keyfile;
    int init_result;
    bool presented;
  } rows[] = {
      {"certificate file holding the key", pem, std::nullopt, 0, true},
      {"separate key file", pem, pem, 0, true},
      {"missing certificate file", dir + "/missing.pem", std::nullopt, SSL_CERT_FILE_FAILED, false},
      {"missing key file", pem, dir + "/missing.key", SSL_KEY_FILE_FAILED, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    writable_settings().sslcertfile = r.certfile;
    writable_settings().sslcertkey = r.keyfile;
    tls_server srv(valid_creds(), behaviour::SILENT);
    ssl_ctx_ptr ctx;
    EXPECT_EQ(init_ssl(ctx), r.init_result);
    ASSERT_TRUE(ctx);
    if (r.init_result == 0) {
      EXPECT_EQ(ssl_key_file(), *(r.keyfile ? r.keyfile : r.certfile));
    }
    ssl_printerrors();
    unique_fd sock;
    ssl_conn con;
    EXPECT_EQ(handshake(ctx, srv.port(), "localhost", sock, con), 0);
    con.reset();
    sock.reset();
    srv.wait();
    EXPECT_EQ(srv.got_client_cert, r.presented);
  }
  std::filesystem::remove_all(dir);
}

TEST_F(Ssl, ErrorQueueIsDrained) {
  ssl_printerrors();
  ERR_put_error(ERR_LIB_SSL, 0, SSL_R_BAD_LENGTH, __FILE__, __LINE__);
  ERR_put_error(ERR_LIB_SSL, 0, SSL_R_BAD_LENGTH, __FILE__, __LINE__);
  EXPECT_EQ(ssl_printerrors(), 2);
  EXPECT_EQ(ssl_printerrors(), 0);
}

TEST_F(Ssl, EgdClientSpeaksTheDaemonProtocol) {
  std::string dir = make_temp_dir("egd");
  std::string path = dir + "/entropy";
  struct row {
    const char *name;
    std::string answer;
    std::string expected;
  } rows[] = {
      {"full answer", std::string("\x04" "abcd", 5), "abcd"},
      {"short answer", std::string("\x04" "ab", 3), ""},
      {"empty answer", std::string("\x00", 1), ""},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    path.copy(sa.sun_path, path.size());
    unlink(path.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    listen(listener, 1);
    std::string request;
    std::thread daemon([&] {
      int fd = accept(listener, nullptr, nullptr);
      char buf[2];
      ssize_t n = recv(fd, buf, 2, MSG_WAITALL);
      if (n > 0)
        request.assign(buf, static_cast<size_t>(n));
      send(fd, r.answer.data(), r.answer.size(), MSG_NOSIGNAL);
      close(fd);
    });
    std::vector<unsigned char> got = egd_read_entropy(path, 255);
    daemon.join();
    close(listener);
    EXPECT_EQ(request, std::string("\x01\xff", 2));
    EXPECT_EQ(std::string(got.begin(), got.end()), r.expected);
  }
  EXPECT_TRUE(egd_read_entropy(dir + "/nobody-listens", 255).empty());
  EXPECT_TRUE(egd_read_entropy(std::string(200, 'x'), 255).empty());
  std::filesystem::remove_all(dir);
}

TEST_F(Ssl, SeedFileNameTooLongIsSkipped) {
  const char *old_home = getenv("HOME");
  std::string saved = old_home ? old_home : "";
  unsetenv("RANDFILE");
  setenv("HOME", ("/" + std::string(400, 'h')).c_str(), 1);
  ssl_init_prng();
  EXPECT_EQ(RAND_status(), 1);
  EXPECT_EQ(url_scheme("https://localhost/"), SCHEME_HTTPS);
  if (old_home)
    setenv("HOME", saved.c_str(), 1);
  else
    unsetenv("HOME");
}

// The built program against a real nginx over HTTPS on 127.0.0.1, with
// certificates generated for the test.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "nginx_scenarios.h"
#include "nginx_server.h"
#include "test_util.h"

namespace {

using namespace nginx_scenarios;
using nginx_fixture::server;

size_t count_of(const std::string &text, const std::string &part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
    ++n;
  return n;
}

class NginxHttps : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!srv_.started())
      GTEST_SKIP() << srv_.failure();
  }
  server srv_{{.https = true}};
};

TEST_F(NginxHttps, LargeFileArrivesWhole) { large_download(srv_); }

TEST_F(NginxHttps, ContinueResumesFromTheMiddleWithRange) { resume_from_middle(srv_); }

TEST_F(NginxHttps, TimestampingFollowsLastModified) { timestamping(srv_); }

TEST_F(NginxHttps, SeveralUrlsShareOneKeptAliveConnection) { keep_alive_reuse(srv_); }

TEST_F(NginxHttps, RedirectIsFollowed) { redirect(srv_); }

// The server's certificate decides: each kind of certificate against each
// way of trusting the test's private authority.  A refusal is one line naming
// the host and the reason, ends the retrieval without a retry, sends no
// request and leaves no file; --no-check-certificate connects and warns.
TEST_F(NginxHttps, CertificateIsVerifiedAgainstTheTrustedAuthorities) {
  using test_certificates::kind;
  struct served {
    kind certificate;
    std::unique_ptr<server> srv;
  };
  std::vector<served> servers;
  for (kind k : {kind::TRUSTED, kind::OTHER_NAME, kind::EXPIRED, kind::SELF_SIGNED}) {
    servers.push_back({k, std::make_unique<server>(nginx_fixture::options{.https = true, .certificate = k})});
    ASSERT_TRUE(servers.back().srv->started()) << servers.back().srv->failure();
  }
  auto srv_of = [&](kind k) -> const server & {
    for (const served &s : servers)
      if (s.certificate == k)
        return *s.srv;
    throw std::logic_error("no such server");
  };
  enum trust { DEFAULT, CA_FILE, CA_DIRECTORY, NO_CHECK };
  struct row {
    const char *name;
    kind certificate;
    trust how;
    const char *host;     // as written in the URL
    const char *problem;  // the reason named, or null for none
  };
  const std::vector<row> rows = {
      {"trusted, system authorities only", kind::TRUSTED, DEFAULT, "127.0.0.1", "untrusted issuer"},
      {"trusted, --ca-certificate", kind::TRUSTED, CA_FILE, "127.0.0.1", nullptr},
      {"trusted, --ca-directory", kind::TRUSTED, CA_DIRECTORY, "127.0.0.1", nullptr},
      {"trusted, by name", kind::TRUSTED, CA_FILE, "localhost", nullptr},
      {"trusted, --no-check-certificate", kind::TRUSTED, NO_CHECK, "127.0.0.1", "untrusted issuer"},
      {"other name, system authorities only", kind::OTHER_NAME, DEFAULT, "127.0.0.1", "untrusted issuer"},
      {"other name, --ca-certificate", kind::OTHER_NAME, CA_FILE, "127.0.0.1", "address mismatch"},
      {"other name by name, --ca-directory", kind::OTHER_NAME, CA_DIRECTORY, "localhost", "name mismatch"},
      {"other name, --no-check-certificate", kind::OTHER_NAME, NO_CHECK, "localhost", "untrusted issuer"},
      {"expired, system authorities only", kind::EXPIRED, DEFAULT, "127.0.0.1", "untrusted issuer"},
      {"expired, --ca-certificate", kind::EXPIRED, CA_FILE, "127.0.0.1", "certificate expired"},
      {"expired, --ca-directory", kind::EXPIRED, CA_DIRECTORY, "127.0.0.1", "certificate expired"},
      {"expired, --no-check-certificate", kind::EXPIRED, NO_CHECK, "127.0.0.1", "untrusted issuer"},
      {"self-signed, system authorities only", kind::SELF_SIGNED, DEFAULT, "127.0.0.1", "self-signed certificate"},
      {"self-signed, --ca-certificate", kind::SELF_SIGNED, CA_FILE, "127.0.0.1", "self-signed certificate"},
      {"self-signed, --no-check-certificate", kind::SELF_SIGNED, NO_CHECK, "localhost", "self-signed certificate"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    const server &srv = srv_of(r.certificate);
    std::string work = make_temp_dir("https-cert");
    write_file_text(srv.root() + "/doc.txt", "over TLS\n");
    size_t before = srv.requests().size();
    std::vector<std::string> args = {"-t", "3"};
    if (r.how == CA_FILE)
      args.push_back("--ca-certificate=" + srv.ca_certificate());
    if (r.how == CA_DIRECTORY)
      args.push_back("--ca-directory=" + srv.ca_directory());
    if (r.how == NO_CHECK)
      args.push_back("--no-check-certificate");
    args.push_back(std::string("https://") + r.host + ":" + std::to_string(srv.port()) + "/doc.txt");

    program_result run = run_tuvo(args, work);

    bool refused = r.problem && r.how != NO_CHECK;
    std::string host = r.host;
    std::string refusal = std::string("ERROR: cannot trust the certificate of ") + r.host + ": " +
                          (r.problem ? r.problem : "") +
                          ". To connect anyway, use --no-check-certificate.\n";
    std::string warning = std::string("WARNING: connecting to ") + r.host +
                          " although its certificate is not trusted: " + (r.problem ? r.problem : "") +
                          ".\n";
    if (refused) {
      EXPECT_EQ(run.status, 5) << run.err;
      EXPECT_EQ(count_of(run.err, refusal), 1u) << run.err;
      EXPECT_FALSE(std::filesystem::exists(work + "/doc.txt"));
      EXPECT_EQ(srv.requests().size(), before) << "a request went to a refused server";
    } else {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(read_file_text(work + "/doc.txt"), "over TLS\n");
      EXPECT_EQ(count_of(run.err, "ERROR: cannot trust"), 0u) << run.err;
      EXPECT_EQ(count_of(run.err, warning), r.problem ? 1u : 0u) << run.err;
    }
    std::filesystem::remove_all(work);
  }
}

// The system's trusted certificates come from OpenSSL's default places,
// which SSL_CERT_FILE overrides: naming the test's authority there is
// enough, and the authority is unknown without it.
TEST_F(NginxHttps, SystemTrustStoreIsOpenSslsDefault) {
  write_file_text(srv_.root() + "/doc.txt", "trusted by default\n");
  struct row {
    const char *name;
    std::vector<std::string> env_extra;
    int status;
  };
  const std::vector<row> rows = {
      {"default places", {}, 5},
      {"SSL_CERT_FILE names the authority", {"SSL_CERT_FILE=" + srv_.ca_certificate()}, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    std::string work = make_temp_dir("https-default");
    std::vector<std::string> env = {"HOME=" + work, "PATH=/usr/bin:/bin"};
    env.insert(env.end(), r.env_extra.begin(), r.env_extra.end());

    program_result run = run_program(TUVO_BINARY, "tuvo", {srv_.url("doc.txt")}, env, work, 60);

    EXPECT_EQ(run.status, r.status) << run.err;
    EXPECT_EQ(std::filesystem::exists(work + "/doc.txt"), r.status == 0);
    std::filesystem::remove_all(work);
  }
}

// A kept-alive connection serves only the security it was made with: a plain
// HTTP connection is never reused for an HTTPS URL on the same host and port,
// nor the reverse.  The second URL goes to a new connection of the other kind,
// which that server cannot answer, so it must not come back as a document.
TEST_F(NginxHttps, KeptConnectionIsNeverReusedAcrossSecurity) {
  server plain;
  ASSERT_TRUE(plain.started()) << plain.failure();
  struct row {
    const char *name;
    const server &srv;
    std::string first, second;
    int status;  // a handshake with a plain server fails; nginx answers plain HTTP with 400
  };
  const std::vector<row> rows = {
      {"HTTP kept, then HTTPS", plain, plain.url("a.txt"),
       "https://127.0.0.1:" + std::to_string(plain.port()) + "/b.txt", 5},
      {"HTTPS kept, then HTTP", srv_, srv_.url("a.txt"),
       "http://127.0.0.1:" + std::to_string(srv_.port()) + "/b.txt", 8},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    std::string work = make_temp_dir("https-mix");
    write_file_text(r.srv.root() + "/a.txt", "first\n");
    write_file_text(r.srv.root() + "/b.txt", "second\n");
    size_t before = r.srv.requests().size();

    program_result run = run_against(srv_, {"-t", "1", r.first, r.second}, work);

    EXPECT_EQ(run.status, r.status) << run.err;
    EXPECT_EQ(read_file_text(work + "/a.txt"), "first\n");
    EXPECT_NE(read_file_text(work + "/b.txt"), "second\n");
    std::vector<nginx_fixture::request> seen = r.srv.requests(before + 1);
    ASSERT_GT(seen.size(), before);
    const nginx_fixture::request &first = seen[before];
    EXPECT_EQ(first.uri, "/a.txt");
    for (size_t i = before + 1; i < seen.size(); ++i) {
      EXPECT_NE(seen[i].connection, first.connection) << "the kept connection was reused";
      EXPECT_NE(seen[i].status, 200) << seen[i].uri;
    }
    std::filesystem::remove_all(work);
  }
}

// nginx asks for a client certificate without requiring one and answers with
// what it got: "<verdict> <subject>".  A self-signed client certificate fails
// nginx's verification but is still received, which is what the test needs.
TEST_F(NginxHttps, ClientCertificateIsPresentedWhenGiven) {
  server asking({.https = true, .ask_client_certificate = true});
  ASSERT_TRUE(asking.started()) << asking.failure();
  test_certificates::authority scratch_authority(asking.scratch());
  test_certificates::files client =
      scratch_authority.issue("tuvo-test-client", {"DNS:localhost"}, -3600, 3600, /*self_signed=*/true);
  std::string combined = asking.scratch() + "/combined.pem";
  write_file_text(combined, read_file_text(client.certificate) + read_file_text(client.key));
  std::string missing = asking.scratch() + "/missing.pem";

  struct row {
    const char *name;
    std::vector<std::string> options;
    bool presented;
    std::vector<std::string> messages;  // expected in the log
  };
  const std::vector<row> rows = {
      {"no certificate asked for", {}, false, {}},
      {"certificate and key files",
       {"--sslcertfile=" + client.certificate, "--sslcertkey=" + client.key},
       true,
       {}},
      {"key read from the certificate file", {"--sslcertfile=" + combined}, true, {}},
      {"missing certificate file",
       {"--sslcertfile=" + missing},
       false,
       {"Failed to load certificates from " + missing + "\n",
        "Trying without the specified certificate\n"}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    std::string work = make_temp_dir("https-client");
    std::vector<std::string> args = r.options;
    args.insert(args.end(), {"-O", "verdict.txt", asking.url("client-certificate")});

    program_result run = run_against(asking, args, work);

    EXPECT_EQ(run.status, 0) << run.err;
    std::string verdict = read_file_text(work + "/verdict.txt");
    if (r.presented)
      EXPECT_NE(verdict.find(" CN=tuvo-test-client\n"), std::string::npos) << verdict;
    else
      EXPECT_EQ(verdict, "NONE \n");
    for (const std::string &message : r.messages)
      EXPECT_NE(run.err.find(message), std::string::npos) << message << " missing from:\n"
                                                          << run.err;
    std::filesystem::remove_all(work);
  }
}

}  // namespace

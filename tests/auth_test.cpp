#include <gtest/gtest.h>

#include <openssl/crypto.h>

#include <cstdlib>

#include "http/auth.h"

namespace {

TEST(BasicAuthentication, PaddingAndHighBytes) {
  struct Row {
    const char *name, *user, *password, *expected;
  } rows[] = {
      {"remainder 1: two pads", "a", "bc", "Authorization: Basic YTpiYw==\r\n"},
      {"remainder 2: one pad", "ab", "cd", "Authorization: Basic YWI6Y2Q=\r\n"},
      {"remainder 0: no pad", "ab", "cde", "Authorization: Basic YWI6Y2Rl\r\n"},
      {"bytes above 127", "u", "\xe9t\xe9", "Authorization: Basic dTrpdOk=\r\n"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(basic_authentication_encode(row.user, row.password, "Authorization"), row.expected);
  }
  EXPECT_EQ(basic_authentication_encode("Aladdin", "open sesame", "Proxy-Authorization"),
            "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n");
}

TEST(KnownScheme, WordBoundaries) {
  struct Row {
    const char *challenge;
    int known;
  } rows[] = {
      {"Basic realm=\"x\"", 1}, {"basic", 1},       {"Digest realm=\"x\"", 1}, {"NTLM", 1},
      {"NTLM abc", 1},          {"Basically", 0},   {"Negotiate", 0},          {"", 0},
      {"Bas", 0},               {"DIGEST\trealm", 1},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.challenge);
    EXPECT_EQ(known_authentication_scheme_p(row.challenge), row.known);
  }
}

TEST(ExtractHeaderAttr, ResultsAndValues) {
  struct Row {
    const char *text, *name;
    int result;
    const char *value;
  } rows[] = {
      {"realm=\"abc\", x", "realm", 11, "abc"},
      {"realm = \"a b\"", "realm", 13, "a b"},
      {"nonce=\"x\"", "realm", 0, nullptr},
      {"realm", "realm", -1, nullptr},
      {"realm=abc", "realm", -1, nullptr},
      {"realm=\"unterminated", "realm", -1, nullptr},
      {"realm=\"", "realm", -1, nullptr},
      {"Realm=\"x\"", "realm", 0, nullptr},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.text);
    std::optional<std::string> place;
    EXPECT_EQ(extract_header_attr(row.text, row.name, place), row.result);
    if (row.value)
      EXPECT_EQ(place, row.value);
    else
      EXPECT_FALSE(place);
  }
}

// The answer computed independently (Python's hashlib): HA1 = MD5("Mufasa:testrealm@host.com:Circle Of Life"),
// HA2 = MD5("GET:/dir/index.html"), response = MD5(HA1:nonce:HA2).
constexpr const char *kDigestLine =
    "Authorization: Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
    "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", "
    "response=\"670fd8c2df070c60b045671b8b24ff02\"";

TEST(DigestAuthentication, AttributesInAnyOrder) {
  struct Row {
    const char *name, *challenge, *tail;
  } rows[] = {
      {"realm nonce opaque",
       "Digest realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
       "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"",
       ", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"\r\n"},
      {"opaque first, blanks around =",
       "Digest opaque = \"5ccc069c403ebaf9f0171e9517f40e41\" , nonce= \"dcd98b7102dd2f0e8b11d0f600bfb0c093\","
       "realm =\"testrealm@host.com\"",
       ", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"\r\n"},
      {"extra attributes quoted and bare",
       "Digest domain=\"/a, /b\", realm=\"testrealm@host.com\", algorithm=MD5, "
       "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\"",
       "\r\n"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    std::optional<std::string> line =
        create_authorization_line(row.challenge, "Mufasa", "Circle Of Life", "GET", "/dir/index.html");
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, std::string(kDigestLine) + row.tail);
  }
}

// The example of RFC 7616 section 3.9.1, whose responses the RFC gives;
// the -sess and userhash rows were computed independently (Python's hashlib).
TEST(DigestAuthentication, Rfc7616Answers) {
  const std::string params =
      "realm=\"http-auth@example.org\", qop=\"auth, auth-int\", "
      "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
      "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"";
  const std::string cnonce = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";
  struct Row {
    const char *name, *algorithm, *extra, *username, *response;
  } rows[] = {
      {"MD5", "MD5", "", "Mufasa", "8ca523f5e9506fed4657c9700eebdbec"},
      {"SHA-256", "SHA-256", "", "Mufasa", "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"},
      {"SHA-256-sess", "SHA-256-sess", "", "Mufasa", "2fd51b3a77ad75bad6afad6003e818d767133c46d9e2749e7f5232ae1ea3efd7"},
      {"MD5-sess", "MD5-sess", "", "Mufasa", "e783283f46242139c486a698fec7211d"},
      {"SHA-256 userhash", "SHA-256", ", userhash=true", "a947aad205e80e429958a387394944c6b496301e79f89d35a4cc23b6ee12b5b6", "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    std::string challenge = "Digest " + params + ", algorithm=" + row.algorithm + row.extra;
    std::optional<std::string> line = digest_authentication_encode(
        challenge, "Mufasa", "Circle of Life", "GET", "/dir/index.html", cnonce);
    ASSERT_TRUE(line);
    std::string expected = std::string("Authorization: Digest username=\"") + row.username +
                           "\", realm=\"http-auth@example.org\", "
                           "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", uri=\"/dir/index.html\", "
                           "algorithm=" + row.algorithm + ", response=\"" + row.response +
                           "\", qop=auth, nc=00000001, cnonce=\"" + cnonce +
                           "\", opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"" +
                           (*row.extra ? ", userhash=true" : "") + "\r\n";
    EXPECT_EQ(*line, expected);
  }
}

TEST(DigestAuthentication, StrengthAndStaleness) {
  struct Row {
    const char *challenge;
    int strength;
    bool stale;
  } rows[] = {
      {"Digest realm=\"r\", nonce=\"n\"", 1, false},
      {"Digest realm=\"r\", nonce=\"n\", algorithm=MD5-sess", 1, false},
      {"Digest realm=\"r\", nonce=\"n\", algorithm=sha-256", 2, false},
      {"Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256-sess, stale=TRUE", 2, true},
      {"Digest realm=\"r\", nonce=\"n\", stale=\"true\"", 1, true},
      {"Digest realm=\"r\", nonce=\"n\", algorithm=SHA-512-256", 0, false},
      {"Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"", 0, false},
      {"Digest realm=\"r\"", 0, false},
      {"Basic realm=\"r\"", 0, false},
      {"Digestive realm=\"r\", nonce=\"n\"", 0, false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.challenge);
    EXPECT_EQ(digest_strength(row.challenge), row.strength);
    EXPECT_EQ(digest_stale(row.challenge), row.stale);
  }
}

TEST(DigestAuthentication, UnusableChallengesGiveNoLine) {
  struct Row {
    const char *name, *challenge;
  } rows[] = {
      {"no nonce", "Digest realm=\"r\""},
      {"no realm", "Digest nonce=\"n\""},
      {"capitalised Realm is unknown", "Digest Realm=\"r\", nonce=\"n\""},
      {"malformed realm", "Digest realm=r, nonce=\"n\""},
      {"line break in nonce", "Digest realm=\"r\", nonce=\"n\r\nX-Evil: 1\""},
      {"unknown algorithm", "Digest realm=\"r\", nonce=\"n\", algorithm=SHA-512-256"},
      {"only auth-int", "Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\""},
      {"line break in algorithm", "Digest realm=\"r\", nonce=\"n\", algorithm=\"MD5\r\nX: 1\""},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(create_authorization_line(row.challenge, "u", "p", "GET", "/"));
  }
  EXPECT_FALSE(create_authorization_line("Digest realm=\"r\", nonce=\"n\"", nullptr, "p", "GET", "/"));
}

TEST(CreateAuthorizationLine, NtlmAnsweredWithBasicAndUnknownRefused) {
  EXPECT_EQ(create_authorization_line("NTLM TlRMTVNTUAAB", "a", "bc", "GET", "/"),
            "Authorization: Basic YTpiYw==\r\n");
  EXPECT_EQ(create_authorization_line("basic realm=\"x\"", "a", "bc", "GET", "/"),
            "Authorization: Basic YTpiYw==\r\n");
  EXPECT_FALSE(create_authorization_line("Negotiate abc", "a", "bc", "GET", "/"));
}

TEST(Md5, KnownVectors) {
  struct Row {
    const char *input, *hex;
  } rows[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.input);
    md5_context context;
    unsigned char digest[16];
    gen_md5_init(context);
    gen_md5_update(reinterpret_cast<const unsigned char *>(row.input), strlen(row.input), context);
    gen_md5_finish(context, digest);
    char hex[33];
    for (int i = 0; i < 16; i++)
      snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    EXPECT_STREQ(hex, row.hex);
  }
}

}  // namespace

namespace {

void *refuse_allocation(size_t, const char *, int) { return nullptr; }
void *plain_realloc(void *block, size_t size, const char *, int) { return std::realloc(block, size); }
void plain_free(void *block, const char *, int) { std::free(block); }

}  // namespace

TEST(Md5Context, ExhaustionIsReportedLikeAnyOther) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child starts afresh, so the library has allocated nothing yet and
  // accepts an allocator that always fails.
  EXPECT_EXIT(
      {
        if (!CRYPTO_set_mem_functions(refuse_allocation, plain_realloc, plain_free))
          std::exit(3);
        md5_context context;
        std::exit(0);
      },
      ::testing::ExitedWithCode(1), "Not enough memory.\n$");
}

// Local names from Content-Disposition: the header's parameters, then the
// name the file gets, which stays a plain base name inside the download
// directory and obeys -nc, -N and the unique-name rule.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "http_fixture.h"
#include "url/url.h"

namespace {

using script::close_conn;
using script::expect_head;
using script::send_bytes;

struct parse_row {
  const char *name;
  const char *value;
  std::optional<std::string> offered;
};

const std::vector<parse_row> PARSE_ROWS = {
    {"Token", "attachment; filename=plain.txt", "plain.txt"},
    {"Quoted", "attachment; filename=\"quoted name.txt\"", "quoted name.txt"},
    {"QuotedPair", R"(attachment; filename="a\"b\\c.txt")", R"(a"b\c.txt)"},
    {"ExtendedUtf8", "attachment; filename*=UTF-8''na%C3%AFve.txt", "na\xC3\xAFve.txt"},
    {"ExtendedLatin1", "attachment; filename*=iso-8859-1'fr'caf%E9.txt", "caf\xC3\xA9.txt"},
    {"ExtendedWinsOverPlain", "attachment; filename=\"old.txt\"; filename*=UTF-8''new.txt", "new.txt"},
    {"UnknownCharsetFallsBack", "attachment; filename*=KOI8-R''x.txt; filename=ok.txt", "ok.txt"},
    {"BadEscapeFallsBack", "attachment; filename*=UTF-8''bad%G1; filename=ok.txt", "ok.txt"},
    {"CaseAndBlanks", "Attachment ;  FileName = \"spaced.txt\" ", "spaced.txt"},
    {"FirstOfANameWins", "attachment; filename=a.txt; filename=b.txt", "a.txt"},
    {"OtherParametersSkipped", "form-data; name=\"field\"; size=3; filename=x.txt", "x.txt"},
    {"UnclosedQuote", "attachment; filename=\"open.txt", "open.txt"},
    {"Empty", "attachment; filename=", ""},
    {"NoFilename", "inline", std::nullopt},
    {"SimilarNameIgnored", "attachment; filenames=x.txt; xfilename=y.txt", std::nullopt},
    {"GarbageParameter", "attachment; =x; \"; filename=z.txt", "z.txt"},
};

void PrintTo(const parse_row &r, std::ostream *os) { *os << r.name; }

class DispositionParse : public ::testing::TestWithParam<parse_row> {};

TEST_P(DispositionParse, OffersTheName) {
  EXPECT_EQ(parse_content_disposition(GetParam().value), GetParam().offered);
}

INSTANTIATE_TEST_SUITE_P(Values, DispositionParse, ::testing::ValuesIn(PARSE_ROWS),
                         [](const auto &info) { return std::string(info.param.name); });

class Disposition : public HttpFixture {
 protected:
  void SetUp() override {
    HttpFixture::SetUp();
    writable_settings().content_disposition = 1;
    writable_settings().tries = 1;
    std::filesystem::create_directory(dir + "/dl");
    writable_settings().dirprefix = dir + "/dl";
  }

  status_t run(const script_server &srv) {
    std::optional<url> u = url_parse(base(srv) + "/get?id=7");
    EXPECT_TRUE(u.has_value());
    std::optional<std::string> newloc;
    name.clear();
    return http_loop(*u, newloc, &name, std::nullopt, dt, nullptr);
  }

  // Every file under the download directory, relative to it, with its text.
  std::set<std::string> files() {
    std::set<std::string> found;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(dir + "/dl"))
      if (entry.is_regular_file())
        found.insert(entry.path().string().substr(dir.size() + 4) + " = " +
                     read_file_text(entry.path().string()));
    return found;
  }

  std::string name;
  int dt = 0;
};

std::string answer(const std::string &disposition, const std::string &body = "body") {
  return "HTTP/1.0 200 OK\r\nContent-Disposition: " + disposition +
         "\r\nLast-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct name_row {
  const char *name;
  const char *disposition;
  const char *file;  // where the body lands, under the download directory
};

const std::vector<name_row> NAME_ROWS = {
    {"Plain", "attachment; filename=plain.txt", "plain.txt"},
    {"QuotedKeptAsEveryLocalName", "attachment; filename=\"quoted name.txt\"", "quoted name.txt"},
    {"Utf8KeptAsEveryLocalName", "attachment; filename*=UTF-8''na%C3%AFve.txt", "na\xC3\xAFve.txt"},
    {"ControlBytesEscapedAsEveryLocalName", "attachment; filename*=UTF-8''a%1B%5B2J%07.txt", "a%1B[2J%07.txt"},
    {"BothPresent", "attachment; filename=\"old.txt\"; filename*=UTF-8''new.txt", "new.txt"},
    {"DotDotInside", "attachment; filename=\"../../escape.txt\"", "escape.txt"},
    {"SlashInside", "attachment; filename=\"/etc/passwd\"", "passwd"},
    {"BackslashInside", "attachment; filename=\"C:\\\\dir\\\\..\\\\win.txt\"", "win.txt"},
    {"EmptyKeepsTheUrlName", "attachment; filename=\"\"", "get?id=7"},
    {"DotFileLosesItsDots", "attachment; filename=\".bashrc\"", "bashrc"},
    {"OnlyDotsKeepsTheUrlName", "attachment; filename=\"..\"", "get?id=7"},
    {"NoParameterKeepsTheUrlName", "inline", "get?id=7"},
};

void PrintTo(const name_row &r, std::ostream *os) { *os << r.name; }

class DispositionName : public Disposition, public ::testing::WithParamInterface<name_row> {};

TEST_P(DispositionName, LandsInsideUnderItsBaseName) {
  script_server srv({{expect_head(), send_bytes(answer(GetParam().disposition)), close_conn()}});
  EXPECT_EQ(run(srv), RETRIEVAL_OK);
  EXPECT_EQ(files(), std::set<std::string>{std::string(GetParam().file) + " = body"});
  EXPECT_EQ(name, dir + "/dl/" + GetParam().file);
}

INSTANTIATE_TEST_SUITE_P(Values, DispositionName, ::testing::ValuesIn(NAME_ROWS),
                         [](const auto &info) { return std::string(info.param.name); });

// The offered name goes through the rules every local name follows.
TEST_F(Disposition, NameFollowsTheRulesOfEveryLocalName) {
  const std::string offered = answer("attachment; filename=\"report.pdf\"", "new");
  struct row {
    const char *name;
    std::function<void()> prepare;
    int requests;                    // requests made
    std::set<std::string> expected;  // the files afterwards
  };
  const std::vector<row> rows = {
      {"UniqueNameBesideAnOldFile", [this] { write_file_text(dir + "/dl/report.pdf", "old"); }, 1,
       {"report.pdf = old", "report.pdf.1 = new"}},
      {"NoClobberKeepsTheOldFile",
       [this] {
         writable_settings().noclobber = 1;
         write_file_text(dir + "/dl/report.pdf", "old");
       },
       1, {"report.pdf = old"}},
      {"DirectoriesKeepTheHostDirectory", [] { writable_settings().dirstruct = 1; }, 1, {"127.0.0.1:PORT/report.pdf = new"}},
      {"NotFromAnErrorAnswer", [] {}, 1, {}},
      {"TimestampingComparesTheOfferedName",
       [this] {
         writable_settings().timestamping = 1;
         write_file_text(dir + "/dl/report.pdf", "new");  // same size, and newer than the server's
       },
       1, {"report.pdf = new"}},
      {"TimestampingGetsANewerOne",
       [this] {
         writable_settings().timestamping = 1;
         write_file_text(dir + "/dl/report.pdf", "old");
         struct utimbuf times = {1000, 1000};
         utime((dir + "/dl/report.pdf").c_str(), &times);
       },
       2, {"report.pdf = new"}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    writable_settings().noclobber = writable_settings().dirstruct = writable_settings().timestamping = 0;
    std::filesystem::remove_all(dir + "/dl");
    std::filesystem::create_directory(dir + "/dl");
    r.prepare();
    bool error_answer = std::string(r.name) == "NotFromAnErrorAnswer";
    std::string first = error_answer ? "HTTP/1.0 404 Not Found\r\nContent-Disposition: attachment; "
                                       "filename=report.pdf\r\nContent-Length: 3\r\n\r\nnew"
                                     : offered;
    script_server srv({{expect_head(), send_bytes(first), close_conn()},
                       {expect_head(), send_bytes(offered), close_conn()}});
    run(srv);
    std::set<std::string> expected;
    for (std::string e : r.expected) {
      size_t port = e.find("PORT");
      if (port != std::string::npos)
        e.replace(port, 4, std::to_string(srv.port()));
      expected.insert(e);
    }
    EXPECT_EQ(files(), expected);
    EXPECT_EQ(srv.accepted(), r.requests);
    if (opt.timestamping) {
      EXPECT_EQ(srv.heads()[0].bytes.substr(0, 4), "HEAD");
    }
  }
}

// Without the option the header is not read at all.
TEST_F(Disposition, OffByDefault) {
  writable_settings().content_disposition = 0;
  script_server srv({{expect_head(), send_bytes(answer("attachment; filename=x.txt")), close_conn()}});
  EXPECT_EQ(run(srv), RETRIEVAL_OK);
  EXPECT_EQ(files(), std::set<std::string>{"get?id=7 = body"});
}

}  // namespace

// The HTTP retrieval loop against the scripted server: retries and resumption,
// time-stamping, the outcome reports and the kept-alive connection.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "http/http-head.h"
#include "app/settings.h"
#include "core/run_state.h"
#include "http_fixture.h"
#include "url/registry.h"
#include "url/url.h"

namespace {

using script::close_conn;
using script::cut;
using script::expect_head;
using script::send_bytes;

const char *const kNewDate = "Sun, 06 Nov 1994 08:49:37 GMT";  // 784111777

// SetUp clears retry_on_http_error, so a status is retried only when a test lists it itself.
class HttpLoop : public HttpFixture {
 protected:
  void SetUp() override {
    HttpFixture::SetUp();
    writable_settings().tries = 3;
    writable_settings().retry_on_http_error.clear();
  }

  // newloc receives a redirection's Location and dt the document flags. local, set by the fixture,
  // may be renamed by the loop, as the HTML suffix test shows.
  status_t run(const script_server &srv, const std::string &path = "/doc") {
    std::optional<url> u = url_parse(base(srv) + path);
    EXPECT_TRUE(u.has_value());
    return http_loop(*u, newloc, &local, std::nullopt, dt, nullptr);
  }

  // Sets both the access and modification times, so time-stamping compares the remote date with a
  // known local time.
  void age(const std::string &name, time_t when) {
    struct utimbuf times = {when, when};
    ASSERT_EQ(utime(name.c_str(), &times), 0);
  }

  time_t mtime(const std::string &name) {
    struct stat st;
    // Gives -1 when the file cannot be stat'ed.
    return stat(name.c_str(), &st) == 0 ? st.st_mtime : -1;
  }

  std::optional<std::string> newloc;
  int dt = 0;
};

TEST_F(HttpLoop, CutBodyIsResumedWithARange) {
  const std::string body(1000, 'b');
  const std::string head = "HTTP/1.0 200 OK\r\nContent-Length: 1000\r\n\r\n";
  // The first connection breaks 500 bytes into the body. The second must ask for the rest and
  // answers 206 with those 500 bytes, so the file ends up as the full 1000.
  script_server srv(
      {{expect_head(), cut(head + body, head.size() + 500)},
       {expect_head(),
        send_bytes("HTTP/1.0 206 Partial\r\nContent-Length: 500\r\nContent-Range: bytes 500-999/1000\r\n\r\n" +
                   body.substr(500)),
        close_conn()}});
  EXPECT_EQ(run(srv), RETRIEVAL_OK);
  EXPECT_EQ(read_file_text(local), body);
  ASSERT_TRUE(srv.wait());
  // The byte count the loop already holds becomes the start of the Range.
  EXPECT_NE(srv.heads()[1].bytes.find("Range: bytes=500-\r\n"), std::string::npos);
  std::string log = log_text();
  EXPECT_NE(log.find(" - Connection closed at byte 500. Retrying.\n\n"), std::string::npos);
  EXPECT_NE(log.find("(try: 2) => `" + local + "'\n"), std::string::npos);
  EXPECT_NE(log.find("' saved [1000/1000]\n\n"), std::string::npos);
  EXPECT_EQ(current_run.downloaded_files, 1);
  // The download registry records the file as an ordinary download, even though it took two tries.
  EXPECT_EQ(downloaded_file(DL_CHECK, local), DL_NORMAL);
}

TEST_F(HttpLoop, AcceptRangesNoneRestartsFromScratch) {
  const std::string body(1000, 'b');
  const std::string head = "HTTP/1.0 200 OK\r\nAccept-Ranges: none\r\nContent-Length: 1000\r\n\r\n";
  // After "Accept-Ranges: none", the second request carries no Range and the full body is fetched
  // again from scratch.
  script_server srv(
      {{expect_head(), cut(head + body, head.size() + 500)},
       {expect_head(), send_bytes("HTTP/1.0 200 OK\r\nContent-Length: 1000\r\n\r\n" + body), close_conn()}});
  EXPECT_EQ(run(srv), RETRIEVAL_OK);
  EXPECT_EQ(read_file_text(local), body);
  ASSERT_TRUE(srv.wait());
  EXPECT_EQ(srv.heads()[1].bytes.find("Range:"), std::string::npos);
}

TEST_F(HttpLoop, AnOlderCopyIsNeverTakenAsAPrefix) {
  write_file_text(local, "OLD COPY");
  // The first answer breaks inside its header, so nothing of the new body arrives. The old local
  // file must not be taken as a received prefix: the retry carries no Range and "new" replaces the
  // file.
  script_server srv({{expect_head(), send_bytes("HTTP/1.0 200 OK\r\nContent-Le"), close_conn()},
                     {expect_head(), send_bytes("HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nnew"),
                      close_conn()}});
  EXPECT_EQ(run(srv), RETRIEVAL_OK);
  EXPECT_EQ(read_file_text(local), "new");
  ASSERT_TRUE(srv.wait());
  EXPECT_EQ(srv.heads()[1].bytes.find("Range:"), std::string::npos);
}

TEST_F(HttpLoop, FailuresAndTheirMessages) {
  struct row {
    const char *name;
    int alwaysrest;
    int tries;
    std::string reply;
    status_t status;
    const char *message;
  };
  // Each row ends after a single connection, and the existing local file stays as it was. That
  // includes the 404 under alwaysrest, whose one-byte body must not be appended. With tries at 1,
  // a broken header gives TRIES_EXHAUSTED.
  const std::vector<row> rows = {
      {"404", 0, 3, "HTTP/1.0 404 Not Found\r\n\r\n", RETRIEVAL_FAILED, " ERROR 404: Not Found.\n"},
      {"404 under -c", 1, 3, "HTTP/1.0 404 Not Found\r\nContent-Length: 1\r\n\r\nx", RETRIEVAL_FAILED,
       " ERROR 404: Not Found.\n"},
      {"redirection without location", 0, 3, "HTTP/1.0 301 Moved\r\n\r\n", RETRIEVAL_FAILED,
       "ERROR: Redirection (301) without location.\n"},
      {"one try", 0, 1, "HTTP/1.0 200 OK\r\nContent-Le", TRIES_EXHAUSTED, "Giving up.\n\n"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // Each row starts from the same ten bytes, so the check below shows the file was left
    // untouched.
    write_file_text(local, "0123456789");
    writable_settings().alwaysrest = r.alwaysrest;
    writable_settings().tries = r.tries;
    script_server srv({{expect_head(), send_bytes(r.reply), close_conn()}});
    EXPECT_EQ(run(srv), r.status);
    EXPECT_NE(log_text().find(r.message), std::string::npos);
    EXPECT_EQ(read_file_text(local), "0123456789");
    ASSERT_TRUE(srv.wait());
    EXPECT_EQ(srv.accepted(), 1);
  }
}

// A busy server (503, 429) is tried again after the wait it asks for; one
// asking for longer than ten minutes is not waited for.
TEST_F(HttpLoop, RetryAfterBusyAnswers) {
  struct row {
    const char *name;
    int tries;
    std::string reply;
    status_t status;
    int connections;
    double least_seconds;  // the second try came no sooner than this
    const char *message;
  };
  const std::string ok = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";
  // The past date needs no wait, so its least time is 0. The 404 is retried because it is listed
  // below, even though it is no server error. 502 is not listed, so it fails after one connection.
  // 601 seconds, or a date years ahead, is refused outright.
  const std::vector<row> rows = {
      {"seconds", 3, "HTTP/1.0 503 Busy\r\nRetry-After: 1\r\n\r\n", RETRIEVAL_OK, 2, 0.9,
       " ERROR 503: Busy.\n"},
      {"past date", 3, "HTTP/1.0 429 Slow Down\r\nRetry-After: " + std::string(kNewDate) + "\r\n\r\n",
       RETRIEVAL_OK, 2, 0, " ERROR 429: Slow Down.\n"},
      {"no Retry-After: a second's wait", 3, "HTTP/1.0 503 Busy\r\n\r\n", RETRIEVAL_OK, 2, 0.9, "Retrying.\n\n"},
      {"unreadable Retry-After", 3, "HTTP/1.0 503 Busy\r\nRetry-After: soon\r\n\r\n", RETRIEVAL_OK, 2, 0.9,
       "Retrying.\n\n"},
      {"a status the user listed", 3, "HTTP/1.0 500 Oops\r\n\r\n", RETRIEVAL_OK, 2, 0.9, "Retrying.\n\n"},
      {"a status nobody listed", 3, "HTTP/1.0 502 Bad Gateway\r\n\r\n", RETRIEVAL_FAILED, 1, 0,
       " ERROR 502: Bad Gateway.\n"},
      {"a listed status that is no server error", 3, "HTTP/1.0 404 Not Yet\r\n\r\n", RETRIEVAL_OK, 2, 0.9,
       "Retrying.\n\n"},
      {"too long", 3, "HTTP/1.0 503 Busy\r\nRetry-After: 601\r\n\r\n", RETRIEVAL_FAILED, 1, 0,
       "The server asks to retry after 601 seconds; not waiting that long.\n"},
      {"a year away", 3, "HTTP/1.0 503 Busy\r\nRetry-After: Fri, 01 Jan 2100 00:00:00 GMT\r\n\r\n",
       RETRIEVAL_FAILED, 1, 0, "; not waiting that long.\n"},
      {"tries spent", 1, "HTTP/1.0 503 Busy\r\nRetry-After: 0\r\n\r\n", TRIES_EXHAUSTED, 1, 0,
       "Giving up.\n\n"},
  };
  // The list decides which statuses are retried without a Retry-After, whatever class the status
  // belongs to.
  writable_settings().retry_on_http_error = {404, 500};
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    writable_settings().tries = r.tries;
    // The second connection's "ok" is only reached when the loop retries; accepted() shows whether
    // it did.
    script_server srv({{expect_head(), send_bytes(r.reply), close_conn()},
                       {expect_head(), send_bytes(ok), close_conn()}});
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run(srv), r.status);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    // Only a lower bound is checked, so a slow machine cannot fail the row.
    EXPECT_GE(took.count(), r.least_seconds);
    EXPECT_NE(log_text().find(r.message), std::string::npos) << log_text();
    EXPECT_EQ(srv.accepted(), r.connections);
    if (r.status == RETRIEVAL_OK) {
      EXPECT_EQ(read_file_text(local), "ok");
    }
    // Removing the file makes each row start with no local copy.
    std::remove(local.c_str());
  }
}

// Without Retry-After, the waits of a server that stays busy double (1 s,
// then 2 s) rather than hammering it.
TEST_F(HttpLoop, BusyServerWaitsDoubleBetweenTries) {
  const std::string busy = "HTTP/1.0 503 Busy\r\n\r\n";
  script_server srv({{expect_head(), send_bytes(busy), close_conn()},
                     {expect_head(), send_bytes(busy), close_conn()},
                     {expect_head(), send_bytes("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"), close_conn()}});
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run(srv), RETRIEVAL_OK);
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  // Waits of 1 s and 2 s add up to 3 s; if the wait never doubled they would be 2 s and fail this
  // bound. The upper bound of 6 leaves slack.
  EXPECT_GE(took.count(), 2.9);
  EXPECT_LT(took.count(), 6);
  EXPECT_EQ(srv.accepted(), 3);
  EXPECT_EQ(read_file_text(local), "ok");
}

TEST(RetryAfterValue, SecondsAndDates) {
  // The same instant as kNewDate; date forms give their distance from it in seconds.
  const int64_t now = 784111777;
  struct row {
    const char *text;
    std::optional<int64_t> seconds;
  } rows[] = {
      {"120", 120},
      {" 7 ", 7},
      {"0", 0},
      {"99999999999999999999999", MAX_RETRY_AFTER_VALUE},
      {"Sun, 06 Nov 1994 08:50:37 GMT", 60},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 0},
      {"Sun Nov  6 08:39:37 1994", 0},
      {"12x", std::nullopt},
      {"-5", std::nullopt},
      {"", std::nullopt},
      {"soon", std::nullopt},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(http_retry_after(r.text, now), r.seconds);
  }
}

TEST_F(HttpLoop, RedirectionHandsTheLocationBack) {
  script_server srv({{expect_head(), send_bytes("HTTP/1.0 302 Found\r\nLocation: /next\r\n\r\n"),
                      close_conn()}});
  EXPECT_EQ(run(srv), REDIRECTED);
  // The Location comes back exactly as sent, not resolved against the request.
  EXPECT_EQ(newloc, "/next");
  EXPECT_NE(log_text().find("Location: /next [following]\n"), std::string::npos);
}

TEST_F(HttpLoop, NoClobberSendsNothing) {
  writable_settings().noclobber = 1;
  // In these rows DOC_HTML is set only for the lower-case suffix, while DOC_RETRIEVED is set for
  // both.
  const std::vector<std::pair<std::string, bool>> rows = {{"page.html", true}, {"page.HTML", false}};
  for (const auto &[file, html] : rows) {
    SCOPED_TRACE(file);
    local = dir + "/" + file;
    write_file_text(local, "mine");
    // An empty script with accepted() at 0 shows that no connection is opened for an existing
    // file.
    script_server srv({});
    EXPECT_EQ(run(srv, "/" + file), RETRIEVAL_OK);
    EXPECT_EQ(bool(dt & DOC_HTML), html);
    EXPECT_TRUE(dt & DOC_RETRIEVED);
    EXPECT_EQ(srv.accepted(), 0);
  }
}

TEST_F(HttpLoop, TimeStamping) {
  struct row {
    const char *name;
    time_t local_time;
    std::string head;  // the HEAD's answer
    bool downloads;
    const char *message;
  };
  const std::string modified = std::string("Last-Modified: ") + kNewDate + "\r\n";
  // The local file "old" is 3 bytes, so "Content-Length: 3" counts as the same size. When the
  // header is missing, the file is downloaded again.
  const std::vector<row> rows = {
      {"remote newer", 784111777 - 100, "HTTP/1.0 200 OK\r\n" + modified + "Content-Length: 4\r\n\r\n",
       true, "Remote file is newer, retrieving.\n"},
      {"not newer, same size", 784111777, "HTTP/1.0 200 OK\r\n" + modified + "Content-Length: 3\r\n\r\n",
       false, "-- not retrieving.\n\n"},
      {"not newer, sizes differ", 784111777,
       "HTTP/1.0 200 OK\r\n" + modified + "Content-Length: 4\r\n\r\n", true,
       "The sizes do not match (local 3) -- retrieving.\n"},
      {"header missing", 784111777, "HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\n", true,
       "Last-modified header missing -- time-stamps turned off.\n"},
  };
  writable_settings().timestamping = 1;
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    write_file_text(local, "old");
    age(local, r.local_time);
    std::string get_reply = r.head + "news";
    // The HEAD's connection always comes first; a GET connection is scripted only for rows that
    // download.
    std::vector<std::vector<script::step>> scripts = {{expect_head(), send_bytes(r.head), close_conn()}};
    if (r.downloads)
      scripts.push_back({expect_head(), send_bytes(get_reply), close_conn()});
    script_server srv(scripts);
    EXPECT_EQ(run(srv), RETRIEVAL_OK);
    ASSERT_TRUE(srv.wait());
    std::vector<script::head_record> heads = srv.heads();
    ASSERT_GE(heads.size(), 1u);
    EXPECT_EQ(heads[0].bytes.substr(0, 5), "HEAD ");
    EXPECT_EQ(heads.size(), r.downloads ? 2u : 1u);
    EXPECT_EQ(read_file_text(local), r.downloads ? "news" : "old");
    std::string log = log_text();
    EXPECT_NE(log.find(r.message), std::string::npos);
    if (r.downloads) {
      EXPECT_EQ(heads[1].bytes.substr(0, 4), "GET ");
      // A time-stamped download starts from scratch: there is no Range, and the log shows no retry
      // count.
      EXPECT_EQ(heads[1].bytes.find("Range:"), std::string::npos);
      EXPECT_EQ(log.find("(try:"), std::string::npos);
    }
    if (r.downloads && r.head.find("Last-Modified") != std::string::npos) {
      // A downloaded file takes the Last-Modified time as its mtime.
      EXPECT_EQ(mtime(local), 784111777);
    }
  }
}

TEST_F(HttpLoop, SpiderSendsHeadAndWritesNothing) {
  writable_settings().spider = 1;
  script_server srv({{expect_head(), send_bytes("HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\n"),
                      close_conn()}});
  EXPECT_EQ(run(srv), RETRIEVAL_OK);
  // Spider mode sends a HEAD and creates no local file.
  EXPECT_FALSE(std::filesystem::exists(local));
  EXPECT_NE(log_text().find("200 OK\n\n"), std::string::npos);
  ASSERT_TRUE(srv.wait());
  EXPECT_EQ(srv.heads()[0].bytes.substr(0, 5), "HEAD ");
}

TEST_F(HttpLoop, UnknownLengthUsesTheSingleNumberReports) {
  writable_settings().verbose = 0;
  script_server srv({{expect_head(), send_bytes("HTTP/1.0 200 OK\r\n\r\nabcde"), close_conn()}});
  EXPECT_EQ(run(srv), RETRIEVAL_OK);
  std::string log = log_text();
  // With verbose at 0 and no Content-Length, the terse report gives only the byte count, [5], and
  // no total.
  EXPECT_NE(log.find(" [5] -> \"" + local + "\" [1]\n"), std::string::npos);
}

TEST_F(HttpLoop, TwoUrlsShareAKeptConnectionAndAClosedOneIsReplaced) {
  const std::string reply = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nKeep-Alive: 1\r\n\r\nok";
  // The first connection serves two requests and then closes. The third request must open a second
  // connection, which stays open until http_cleanup.
  script_server srv({{expect_head(), send_bytes(reply), expect_head(), send_bytes(reply), close_conn()},
                     {expect_head(), send_bytes(reply)}});
  local = dir + "/a";
  EXPECT_EQ(run(srv, "/a"), RETRIEVAL_OK);
  local = dir + "/b";
  EXPECT_EQ(run(srv, "/b"), RETRIEVAL_OK);
  // The server closed the kept connection after the second answer.
  local = dir + "/c";
  EXPECT_EQ(run(srv, "/c"), RETRIEVAL_OK);
  // Closing the kept connection lets the server's script end, so wait() can return.
  http_cleanup();
  ASSERT_TRUE(srv.wait());
  std::vector<script::head_record> heads = srv.heads();
  ASSERT_EQ(heads.size(), 3u);
  // Connection 0 means the second request reused the first connection, and 1 means the third
  // opened a new one.
  EXPECT_EQ(heads[1].connection, 0);
  EXPECT_EQ(heads[2].connection, 1);
  EXPECT_EQ(read_file_text(dir + "/c"), "ok");
  EXPECT_EQ(log_text().find("ERROR"), std::string::npos);
}

TEST_F(HttpLoop, HtmlSuffixIsRegisteredWithTheFile) {
  writable_settings().htmlextension = 1;
  local = dir + "/page.php";
  script_server srv({{expect_head(), send_bytes("HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<p>"),
                      close_conn()}});
  EXPECT_EQ(run(srv, "/page.php"), RETRIEVAL_OK);
  // A text/html answer to page.php is saved with ".html" appended, and local is updated to the new
  // name.
  EXPECT_EQ(local, dir + "/page.php.html");
  EXPECT_TRUE(dt & DOC_ADDED_HTML_EXTENSION);
  // The registry records the suffixed name as having had the suffix added.
  EXPECT_EQ(downloaded_file(DL_CHECK, local), DL_HTML_SUFFIX_ADDED);
  EXPECT_NE(log_text().find("`" + local + "' saved [3]\n\n"), std::string::npos);
}

}  // namespace

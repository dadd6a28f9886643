// -F -i: the program reads an input file as HTML and retrieves its links,
// in document order, resolved against -B and the page's base tag.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "run_program.h"
#include "script_server.h"
#include "test_util.h"

namespace {

using script::step;

// The page holds links in link, body, a and img tags, one inside a comment and one mailto link,
// neither of which is requested. The base tag changes resolution only for the links after it, as
// the expected targets show. @PORT@ is replaced by the server's port before the page is written.
const std::string page =
    "<html><head><title>links</title>\n"
    "<link rel=\"stylesheet\" href=\"style.css\">\n"
    "<!-- <a href=\"hidden.html\"> -->\n"
    "</head><body background=\"bg.png\">\n"
    "<a href=\"a.html\">A</a> <a href=\"mailto:x@y\">mail</a>\n"
    "<img src=\"/top/i.png\" alt=\"\">\n"
    "<a href=\"http://127.0.0.1:@PORT@/abs.html\">abs</a>\n"
    "<base href=\"sub/\">\n"
    "<a href='after.html'>after</a> <a href=\"q?x=1&amp;y=2\">q</a>\n"
    "</body></html>\n";

// Returns the text between the first and second spaces of the request line, e.g. "/dir/a.html"
// from "<method> /dir/a.html HTTP/1.0".
std::string request_target(const std::string &head) {
  size_t start = head.find(' ') + 1;
  return head.substr(start, head.find(' ', start) - start);
}

TEST(HtmlInputFile, RetrievesTheLinksOfThePageInDocumentOrder) {
  struct row {
    const char *name;
    bool with_base;
    std::vector<std::string> targets;
    std::string message;  // expected on standard error
  };
  const std::vector<row> rows = {
      {"with -B",
       true,
       {"/dir/style.css", "/dir/bg.png", "/dir/a.html", "/top/i.png", "/abs.html",
        "/dir/sub/after.html", "/dir/sub/q?x=1&y=2"},
       ""},
      {"without a base only the complete link", false, {"/abs.html"},
       "page.html: Cannot resolve incomplete link a.html.\n"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<std::vector<step>> scripts;
    // One scripted connection per expected request, each answered with a 200 and a two-byte body,
    // so the server is prepared for exactly as many requests as the row expects.
    for (size_t i = 0; i < r.targets.size(); i++)
      scripts.push_back({script::expect_head(),
                         script::send_bytes("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"),
                         script::close_conn()});
    script_server srv(scripts);
    std::string dir = make_temp_dir("html-input");
    std::string text = page;
    text.replace(text.find("@PORT@"), 6, std::to_string(srv.port()));
    write_file_text(dir + "/page.html", text);
    std::vector<std::string> args{"-t", "1", "-F", "-i", "page.html"};
    if (r.with_base)
      args.insert(args.end(), {"-B", "http://127.0.0.1:" + std::to_string(srv.port()) + "/dir/"});
    // The program runs in the temporary directory, so the relative page.html is read from there,
    // and HOME points there as well.
    program_result result =
        run_program(TUVO_BINARY, "tuvo", args, {"HOME=" + dir, "PATH=/usr/bin:/bin", "LC_ALL=C"}, dir);
    srv.wait();
    std::vector<std::string> targets;
    // The heads are taken in the order the server recorded them, so the comparison checks document
    // order as well as which links were requested.
    for (const script::head_record &head : srv.heads())
      targets.push_back(request_target(head.bytes));
    EXPECT_EQ(targets, r.targets) << result.err;
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find(r.message), std::string::npos) << result.err;
    std::filesystem::remove_all(dir);
  }
}

}  // namespace

#include <gtest/gtest.h>

#include <string>

#include "core/options.h"
#include "html/convert.h"

namespace {

struct RelativeRow {
  const char *name;
  const char *page, *target;
  const char *relative;
};

TEST(ConvertTest, RelativeNamesFromThePageDirectory) {
  const RelativeRow rows[] = {
      {"same directory", "h/a/b.html", "h/a/c.html", "c.html"},
      {"sibling directory", "h/a/b.html", "h/c/d.html", "../c/d.html"},
      {"subdirectory", "h/a/b.html", "h/a/x/y.html", "x/y.html"},
      {"two levels up", "h/a/b/c.html", "h/d.gif", "../../d.gif"},
      {"other host", "h/a/b.html", "g/i.html", "../../g/i.html"},
      {"directory names sharing a prefix", "h/ab/f.html", "h/a/g.html", "../a/g.html"},
      {"the page itself", "h/a/b.html", "h/a/b.html", "b.html"},
      {"file named like the directory", "h/a", "h/a/x.html", "a/x.html"},
      {"page in the current directory", "index.html", "h/x.html", "h/x.html"},
      {"target in the current directory", "h/a/b.html", "x.html", "../../x.html"},
      {"absolute target stays", "/tmp/h/a.html", "/tmp/h/b.html", "/tmp/h/b.html"},
  };
  for (const RelativeRow &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(construct_relative(row.page, row.target), row.relative);
  }
}

struct QuoteRow {
  const char *name;
  int htmlextension;
  const char *local, *quoted;
};

TEST(ConvertTest, LocalNamesQuotedForAttributes) {
  const QuoteRow rows[] = {
      {"query kept without html extension", 0, "index.html?x=1", "index.html?x=1"},
      {"query escaped with html extension", 1, "index.html?x=1.html", "index.html%3Fx=1.html"},
      {"every question mark", 1, "a?b?c", "a%3Fb%3Fc"},
      {"markup characters", 0, "a&b <\"c\">", "a&amp;b&#32;&lt;&quot;c&quot;&gt;"},
  };
  for (const QuoteRow &row : rows) {
    SCOPED_TRACE(row.name);
    opt.htmlextension = row.htmlextension;
    EXPECT_EQ(local_quote_string(row.local), row.quoted);
  }
  opt.htmlextension = 0;
}

}  // namespace

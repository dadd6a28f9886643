// Compressed bodies: the streaming decoder on its own, then the retrieval
// loop against the scripted server — what the request offers, the stored
// bytes, and a body that does not decode being retried like a cut one.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "codings.h"
#include "core/local_file.h"
#include "core/run_state.h"
#include "http_fixture.h"
#include "net/decompress.h"
#include "url/url.h"

namespace {

using script::close_conn;
using script::cut;
using script::expect_head;
using script::send_bytes;

const std::string OFFER = "Accept-Encoding: gzip, deflate, br, zstd\r\n";

struct coded_row {
  const char *name;
  const char *header;  // the Content-Encoding value
  content_coding coding;
  std::function<std::string(const std::string &)> encode;
};

const std::vector<coded_row> CODED = {
    {"Gzip", "gzip", content_coding::gzip, [](const std::string &d) { return codings::gzip(d); }},
    {"XGzip", "x-gzip", content_coding::gzip, [](const std::string &d) { return codings::gzip(d); }},
    {"TwoGzipMembers", "gzip", content_coding::gzip,
     [](const std::string &d) {
       return codings::gzip(d.substr(0, d.size() / 3)) + codings::gzip(d.substr(d.size() / 3));
     }},
    {"DeflateWithZlibWrapper", "deflate", content_coding::deflate,
     [](const std::string &d) { return codings::zlib(d); }},
    {"BareDeflate", "Deflate", content_coding::deflate,
     [](const std::string &d) { return codings::raw_deflate(d); }},
    {"Brotli", "br", content_coding::br, [](const std::string &d) { return codings::brotli(d); }},
    {"Zstandard", " zstd ", content_coding::zstd, [](const std::string &d) { return codings::zstd(d); }},
};

void PrintTo(const coded_row &r, std::ostream *os) { *os << r.name; }

// Decodes coded in pieces of `in_piece` bytes into an output of `out_size`,
// as the body copy does; none when the decoder fails or does not finish.
std::optional<std::string> decode_in_pieces(content_coding coding, const std::string &coded,
                                            size_t in_piece, size_t out_size) {
  body_decoder decoder = decoder_new(coding);
  std::vector<char> out(out_size);
  std::string result;
  for (size_t at = 0; at < coded.size(); at += in_piece) {
    std::string_view input = std::string_view(coded).substr(at, in_piece);
    for (int rounds = 0; rounds < 10'000'000; ++rounds) {
      size_t produced = 0;
      if (decode_step(*decoder, input, out.data(), out.size(), produced) == decode_status::failed)
        return std::nullopt;
      result.append(out.data(), produced);
      if (produced < out.size())
        break;
    }
    EXPECT_TRUE(input.empty());
  }
  if (!decoder_finished(*decoder))
    return std::nullopt;
  return result;
}

class Decoder : public ::testing::TestWithParam<coded_row> {};

// The byte-at-a-time feed splits every header, the two bytes that tell
// deflate's wrappers apart included; the tiny output makes every library
// hold back output between calls.
TEST_P(Decoder, RoundTripsWhateverThePieces) {
  const coded_row &row = GetParam();
  const std::string text = codings::sample_text(100'000);
  const std::string coded = row.encode(text);
  EXPECT_EQ(parse_content_encoding(row.header), row.coding);
  for (auto [in_piece, out_size] : {std::pair<size_t, size_t>{coded.size(), 64 * 1024}, {1, 7}, {333, 1}}) {
    std::optional<std::string> decoded = decode_in_pieces(row.coding, coded, in_piece, out_size);
    ASSERT_TRUE(decoded) << in_piece << "/" << out_size;
    EXPECT_TRUE(*decoded == text) << in_piece << "/" << out_size;
  }
  // Cut anywhere short of its end, the stream is not finished.
  EXPECT_FALSE(decode_in_pieces(row.coding, coded.substr(0, coded.size() - 1), 4096, 4096));
}

INSTANTIATE_TEST_SUITE_P(Codings, Decoder, ::testing::ValuesIn(CODED),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(DecoderEdges, BrokenAndOversizedStreamsFailTrailingBytesAreDropped) {
  const std::string text = codings::sample_text(5000);
  std::string bad_crc = codings::gzip(text);
  bad_crc[bad_crc.size() - 6] ^= 1;
  EXPECT_FALSE(decode_in_pieces(content_coding::gzip, bad_crc, 4096, 4096));
  EXPECT_FALSE(decode_in_pieces(content_coding::gzip, "not gzip at all", 4096, 4096));
  EXPECT_FALSE(decode_in_pieces(content_coding::br, std::string(100, '\xff'), 4096, 4096));
  // A frame that wants a 16 MiB window is refused: 8 MiB is HTTP's limit.
  EXPECT_FALSE(decode_in_pieces(content_coding::zstd, codings::zero_bomb("zstd", 32 << 20, 24), 4096, 4096));
  EXPECT_EQ(decode_in_pieces(content_coding::br, codings::brotli(text) + "junk", 4096, 4096), text);
  EXPECT_EQ(decode_in_pieces(content_coding::gzip, codings::gzip(text) + "junk", 4096, 4096), text);
  EXPECT_EQ(parse_content_encoding(""), content_coding::identity);
  EXPECT_EQ(parse_content_encoding("gzip, br"), content_coding::unknown);
  EXPECT_EQ(parse_content_encoding("compress"), content_coding::unknown);
  EXPECT_EQ(decoder_new(content_coding::identity), nullptr);
}

// The lines of Content-Encoding make one list, in the order the codings were
// applied; past the bound the list is refused rather than decoded.
TEST(ContentCodings, ListsAreReadInOrderAndBounded) {
  using cc = content_coding;
  struct row {
    const char *name;
    const char *value;
    std::optional<std::vector<cc>> codings;
  };
  const std::vector<row> rows = {
      {"one", "gzip", std::vector<cc>{cc::gzip}},
      {"two lines joined", "gzip, gzip", std::vector<cc>{cc::gzip, cc::gzip}},
      {"order kept", "deflate,br", std::vector<cc>{cc::deflate, cc::br}},
      {"identity and empty elements dropped", " identity , , X-Gzip ,", std::vector<cc>{cc::gzip}},
      {"only identity", "identity", std::vector<cc>{}},
      {"unknown kept in its place", "gzip, compress", std::vector<cc>{cc::gzip, cc::unknown}},
      {"at the bound", "gzip, br, zstd", std::vector<cc>{cc::gzip, cc::br, cc::zstd}},
      {"past the bound", "gzip, gzip, gzip, gzip", std::nullopt},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(parse_content_codings(r.value), r.codings);
  }
}

// A chain undoes the last coding first; the stages hand a buffer to one
// another, so the output and input sizes must not matter.
TEST(ContentCodings, ChainUndoesTheCodingsInReverseOrder) {
  const std::string text = codings::sample_text(300'000);
  struct row {
    const char *name;
    std::vector<content_coding> applied;
    std::string coded;
  };
  const std::vector<row> rows = {
      {"gzip twice", {content_coding::gzip, content_coding::gzip}, codings::gzip(codings::gzip(text))},
      {"gzip then br", {content_coding::gzip, content_coding::br}, codings::brotli(codings::gzip(text))},
      {"br then deflate", {content_coding::br, content_coding::deflate}, codings::zlib(codings::brotli(text))},
      {"deflate then zstd", {content_coding::deflate, content_coding::zstd}, codings::zstd(codings::zlib(text))},
      {"br then zstd", {content_coding::br, content_coding::zstd}, codings::zstd(codings::brotli(text))},
      {"br then deflate then zstd",
       {content_coding::br, content_coding::deflate, content_coding::zstd},
       codings::zstd(codings::zlib(codings::brotli(text)))},
  };
  for (const row &r : rows) {
    for (size_t in_piece : {size_t(7), size_t(4096), r.coded.size()})
      for (size_t out_size : {size_t(1), size_t(333), size_t(65536)}) {
        SCOPED_TRACE(std::string(r.name) + ", pieces of " + std::to_string(in_piece) + ", output of " +
                     std::to_string(out_size));
        body_decoder decoder = decoder_new(r.applied);
        ASSERT_NE(decoder, nullptr);
        std::vector<char> out(out_size);
        std::string result;
        for (size_t at = 0; at < r.coded.size(); at += in_piece) {
          std::string_view input = std::string_view(r.coded).substr(at, in_piece);
          for (int rounds = 0; rounds < 10'000'000; ++rounds) {
            size_t produced = 0;
            ASSERT_EQ(decode_step(*decoder, input, out.data(), out.size(), produced), decode_status::progress);
            result.append(out.data(), produced);
            if (produced < out.size())
              break;
          }
        }
        EXPECT_TRUE(decoder_finished(*decoder));
        EXPECT_TRUE(result == text) << result.size();
      }
  }
  // Coded once but labelled twice: the inner stage meets no gzip member.
  body_decoder twice = decoder_new(std::vector<content_coding>{content_coding::gzip, content_coding::gzip});
  std::string once = codings::gzip(text);
  std::string_view input(once);
  std::vector<char> out(65536);
  decode_status status = decode_status::progress;
  for (int rounds = 0; rounds < 1000 && status == decode_status::progress && !input.empty(); ++rounds) {
    size_t produced = 0;
    status = decode_step(*twice, input, out.data(), out.size(), produced);
  }
  EXPECT_EQ(status, decode_status::failed);
}

class Compression : public HttpFixture {
 protected:
  void SetUp() override {
    HttpFixture::SetUp();
    writable_settings().tries = 3;
    writable_settings().compression = 1;
  }

  status_t run(const script_server &srv) {
    std::optional<url> u = url_parse(base(srv) + "/doc");
    EXPECT_TRUE(u.has_value());
    std::optional<std::string> newloc;
    return http_loop(*u, newloc, &local, std::nullopt, dt, nullptr);
  }

  int dt = 0;
};

std::string coded_answer(const std::string &coding, const std::string &coded, bool with_length) {
  std::string head = "HTTP/1.0 200 OK\r\nContent-Encoding: " + coding + "\r\n";
  if (with_length)
    head += "Content-Length: " + std::to_string(coded.size()) + "\r\n";
  return head + "\r\n" + coded;
}

class CodedBody : public Compression, public ::testing::WithParamInterface<coded_row> {};

TEST_P(CodedBody, IsStoredDecodedWithOrWithoutALength) {
  const coded_row &row = GetParam();
  const std::string text = codings::sample_text(300'000);
  const std::string coded = row.encode(text);
  for (bool with_length : {true, false}) {
    SCOPED_TRACE(with_length ? "with Content-Length" : "to the end of the connection");
    script_server srv({{expect_head(), send_bytes(coded_answer(row.header, coded, with_length)), close_conn()}});
    EXPECT_EQ(run(srv), RETRIEVAL_OK);
    EXPECT_TRUE(read_file_text(local) == text);
    ASSERT_TRUE(srv.wait());
    EXPECT_NE(srv.heads()[0].bytes.find("Accept: */*\r\n" + OFFER), std::string::npos);
  }
  // The run's total counts what reached the disk.
  EXPECT_EQ(current_run.downloaded, 2 * text.size());
}

INSTANTIATE_TEST_SUITE_P(Codings, CodedBody, ::testing::ValuesIn(CODED),
                         [](const auto &info) { return std::string(info.param.name); });

// What the decoder makes of the start of a stream, finished or not.
std::string decoded_prefix(content_coding coding, const std::string &coded) {
  body_decoder decoder = decoder_new(coding);
  std::string_view input(coded);
  std::string out(coded.size() * 1100 + 4096, '\0');
  size_t produced = 0;
  decode_step(*decoder, input, out.data(), out.size(), produced);
  out.resize(produced);
  return out;
}

// The decoded prefix is the document's own: the retry continues it with a
// plain range request, which asks for no coding.  Whether the cut shows in
// the length or only in the coding, the outcome is the same file.
TEST_F(Compression, CutBodyIsKeptAndContinuedWithoutCompression) {
  const std::string text = codings::sample_text(200'000);
  const std::string coded = codings::gzip(text);
  const size_t arrived = coded.size() / 2;
  const std::string kept = decoded_prefix(content_coding::gzip, coded.substr(0, arrived));
  ASSERT_GT(kept.size(), 0u);
  const std::string rest = text.substr(kept.size());
  const std::string range_answer = "HTTP/1.0 206 Partial\r\nContent-Length: " + std::to_string(rest.size()) +
                                   "\r\nContent-Range: bytes " + std::to_string(kept.size()) + "-" +
                                   std::to_string(text.size() - 1) + "/" + std::to_string(text.size()) +
                                   "\r\n\r\n" + rest;
  struct row {
    const char *name;
    bool with_length;
    std::string message;
  };
  const std::vector<row> rows = {
      {"UnknownLength", false, " - Cannot decode the body at byte " + std::to_string(arrived) + ". Retrying."},
      {"KnownLength", true,
       " - Connection closed at byte " + std::to_string(arrived) + ". Retrying."},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    std::filesystem::remove(local);
    const std::string first = coded_answer("gzip", coded, r.with_length);
    script_server srv({{expect_head(), cut(first, first.size() - (coded.size() - arrived))},
                       {expect_head(), send_bytes(range_answer), close_conn()}});
    EXPECT_EQ(run(srv), RETRIEVAL_OK);
    EXPECT_TRUE(read_file_text(local) == text);
    ASSERT_TRUE(srv.wait());
    std::vector<script::head_record> heads = srv.heads();
    ASSERT_EQ(heads.size(), 2u);
    EXPECT_NE(heads[0].bytes.find(OFFER), std::string::npos);
    EXPECT_NE(heads[1].bytes.find("Range: bytes=" + std::to_string(kept.size()) + "-\r\n"), std::string::npos);
    EXPECT_EQ(heads[1].bytes.find("Accept-Encoding"), std::string::npos);
    EXPECT_NE(log_text().find(r.message), std::string::npos) << log_text();
  }
}

// A corrupt body ends in a decoding error; what was decoded before stays,
// under the part name: it is not the document.
TEST_F(Compression, CorruptBodyIsAnErrorThatKeepsWhatWasWritten) {
  writable_settings().tries = 1;
  const std::string text = codings::sample_text(100'000);
  std::string coded = codings::gzip(text);
  coded[coded.size() - 6] ^= 1;  // the checksum no longer matches
  script_server srv({{expect_head(), send_bytes(coded_answer("gzip", coded, true)), close_conn()}});
  EXPECT_EQ(run(srv), TRIES_EXHAUSTED);
  EXPECT_EQ(read_file_text(part_file_name(local)), text);
  EXPECT_FALSE(std::filesystem::exists(local));
  EXPECT_NE(log_text().find(" - Cannot decode the body at byte " + std::to_string(coded.size()) + "/" +
                            std::to_string(coded.size()) + ". Giving up."),
            std::string::npos)
      << log_text();
  EXPECT_EQ(current_run.downloaded_files, 0);
}

// Decoded bytes meet a full disk like any others: the write fails at once.
TEST_F(Compression, FullDiskStopsTheDecodedWrite) {
  FILE *full = std::fopen("/dev/full", "w");
  if (!full)
    GTEST_SKIP() << "no /dev/full";
  writable_settings().outputdocument = "/dev/full";
  current_run.output_document = full;
  const std::string coded = codings::zero_bomb("gzip", 8 << 20);
  script_server srv({{expect_head(), send_bytes(coded_answer("gzip", coded, true)), close_conn()}});
  EXPECT_EQ(run(srv), FILE_WRITE_FAILED);
  EXPECT_NE(log_text().find("Cannot write to"), std::string::npos) << log_text();
  current_run.output_document = nullptr;
  std::fclose(full);
}

// None sends today's request, and a coded body then is stored as it came,
// as is a coding the decoder does not know.  Continued transfers and the
// HEAD of a time-stamp comparison never ask for a coding.
TEST_F(Compression, OnlyAFreshGetAsksAndOnlyAnAskedCodingIsDecoded) {
  const std::string coded = codings::gzip("hello\n");
  struct row {
    const char *name;
    std::function<void()> set;
    std::string answer;
    bool offers;
    std::string stored;
  };
  const std::vector<row> rows = {
      {"None", [] { writable_settings().compression = 0; }, coded_answer("gzip", coded, true), false, coded},
      {"UnknownCoding", [] {}, coded_answer("compress", "raw bytes", true), true, "raw bytes"},
      {"Continue", [this] { writable_settings().alwaysrest = 1; write_file_text(local, "hel"); },
       "HTTP/1.0 206 Partial\r\nContent-Length: 3\r\nContent-Range: bytes 3-5/6\r\n\r\nlo\n", false,
       "hello\n"},
      {"Spider", [] { writable_settings().spider = 1; }, "HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\n", false, ""},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    writable_settings().compression = 1;
    writable_settings().alwaysrest = writable_settings().spider = 0;
    std::filesystem::remove(local);
    r.set();
    script_server srv({{expect_head(), send_bytes(r.answer), close_conn()}});
    EXPECT_EQ(run(srv), RETRIEVAL_OK);
    ASSERT_TRUE(srv.wait());
    EXPECT_EQ(srv.heads()[0].bytes.find(OFFER) != std::string::npos, r.offers) << srv.heads()[0].bytes;
    if (!opt.spider) {
      EXPECT_EQ(read_file_text(local), r.stored);
    }
  }
}

}  // namespace

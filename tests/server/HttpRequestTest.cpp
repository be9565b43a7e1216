// The HTTP request head parser: a table of heads with what each must give (the fields that
// decide access among it), every one also fed byte by byte as a slow client sends it; the size
// limits at their edges; garbage refused before the rest of it arrives; and a pipelined
// request left for the next parse.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "HttpRequest.h"

namespace {

using M = HttpMethod;
using R = HttpResource;
using O = HeadOutcome;

// The values of the fields that decide access; nullptr where the field is absent.
struct AccessFields {
  const char* authority;
  const char* authorization = nullptr;
  const char* origin = nullptr;
  bool preflight = false;
};

struct HeadCase {
  const char* name;
  std::string_view bytes;
  HeadOutcome outcome;
  HttpMethod method = M::Other;
  HttpResource resource = R::Unknown;
  int minorVersion = 0;
  bool keepAlive = false;
  std::optional<AccessFields> access = std::nullopt;  // checked where given
};

// A method far longer than any there is: refused as soon as that is clear, not once 8 KiB are in.
const std::string NineThousandByteMethod =
    std::string(9000, 'M') + " / HTTP/1.1\r\nHost: a\r\n\r\n";

const HeadCase Cases[] = {
    // What real clients send.
    {"CurlSnapshot",
     "GET /snapshot.jpg HTTP/1.1\r\nHost: 127.0.0.1:14225\r\nUser-Agent: curl/7.88.1\r\n"
     "Accept: */*\r\n\r\n",
     O::Complete, M::Get, R::Snapshot, 1, true, AccessFields{"127.0.0.1:14225"}},
    {"PythonUrllibCloses",
     "GET /snapshot.jpg HTTP/1.1\r\nAccept-Encoding: identity\r\nHost: a\r\n"
     "User-Agent: Python-urllib/3.11\r\nConnection: close\r\n\r\n",
     O::Complete, M::Get, R::Snapshot, 1, false},
    {"WgetKeepAliveAnyCase",
     "GET /snapshot.jpg HTTP/1.1\r\nHost: a\r\nConnection: Keep-Alive\r\n\r\n", O::Complete, M::Get,
     R::Snapshot, 1, true},
    {"BrowserPage",
     "GET / HTTP/1.1\r\nHost: localhost:14225\r\nConnection: keep-alive\r\n"
     "Accept: text/html,*/*;q=0.8\r\nAccept-Language: en-US,en;q=0.9\r\n\r\n",
     O::Complete, M::Get, R::Page, 1, true},
    {"StreamHead", "HEAD /stream HTTP/1.1\r\nHost: a\r\n\r\n", O::Complete, M::Head, R::Stream, 1,
     true},
    // Versions and connection options.
    {"Http10ClosesByDefault", "GET / HTTP/1.0\r\n\r\n", O::Complete, M::Get, R::Page, 0, false,
     AccessFields{nullptr}},
    {"Http10AsksToStayOpen", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", O::Complete,
     M::Get, R::Page, 0, true},
    {"CloseAmongOtherOptions", "GET / HTTP/1.1\r\nHost: a\r\nConnection: TE ,  close\r\n\r\n",
     O::Complete, M::Get, R::Page, 1, false},
    {"CloseWinsOverKeepAlive", "GET / HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n",
     O::Complete, M::Get, R::Page, 0, false},
    {"LaterMinorVersionAsOneOne", "GET / HTTP/1.7\r\nHost: a\r\n\r\n", O::Complete, M::Get, R::Page,
     1, true},
    {"Http2Refused", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", O::VersionNotSupported},
    {"Http2PrefaceRefused", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", O::VersionNotSupported},
    {"Http11WithoutHost", "GET / HTTP/1.1\r\n\r\n", O::Malformed},
    {"TwoHosts", "GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", O::Malformed},
    // Targets.
    {"QueryIgnored", "GET /snapshot.jpg?t=1703 HTTP/1.1\r\nHost: a\r\n\r\n", O::Complete, M::Get,
     R::Snapshot, 1, true},
    // An absolute form's authority is the one the request is for, whatever Host says.
    {"AbsoluteForm", "GET http://cam:14225/stream HTTP/1.1\r\nHost: other\r\n\r\n", O::Complete,
     M::Get, R::Stream, 1, true, AccessFields{"cam:14225"}},
    {"AbsoluteFormEmptyPath", "GET HTTP://cam:14225 HTTP/1.1\r\nHost: cam\r\n\r\n", O::Complete,
     M::Get, R::Page, 1, true, AccessFields{"cam:14225"}},
    {"AbsoluteFormQueryOnly", "GET http://[::1]:80?x HTTP/1.0\r\n\r\n", O::Complete, M::Get,
     R::Page, 0, false, AccessFields{"[::1]:80"}},
    {"OtherPath", "GET /snapshot.jpeg HTTP/1.1\r\nHost: a\r\n\r\n", O::Complete, M::Get, R::Unknown,
     1, true},
    {"PathIsCaseSensitive", "GET /STREAM HTTP/1.1\r\nHost: a\r\n\r\n", O::Complete, M::Get,
     R::Unknown, 1, true},
    {"AsteriskForm", "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", O::Complete, M::Options, R::Unknown,
     1, true},
    // The names other clients use: the snapshot and the stream under their other paths, and as
    // the action of "/"; any other query is ignored, and an action of another name is no page.
    {"SnapshotWithoutSuffix", "GET /snapshot HTTP/1.1\r\nHost: a\r\n\r\n", O::Complete, M::Get,
     R::Snapshot, 1, true},
    {"StreamMjpg", "GET /stream.mjpg HTTP/1.1\r\nHost: a\r\n\r\n", O::Complete, M::Get, R::Stream,
     1, true},
    {"ActionSnapshot", "GET /?action=snapshot HTTP/1.1\r\nHost: a\r\n\r\n", O::Complete, M::Get,
     R::Snapshot, 1, true},
    {"ActionStreamHead", "HEAD /?action=stream HTTP/1.1\r\nHost: a\r\n\r\n", O::Complete, M::Head,
     R::Stream, 1, true},
    {"ActionAmongOtherParameters", "GET /?t=17&action=stream&x HTTP/1.1\r\nHost: a\r\n\r\n",
     O::Complete, M::Get, R::Stream, 1, true},
    {"FirstActionDecides", "GET /?action=snapshot&action=stream HTTP/1.1\r\nHost: a\r\n\r\n",
     O::Complete, M::Get, R::Snapshot, 1, true},
    {"ActionInAbsoluteForm", "GET http://cam:14225/?action=stream HTTP/1.1\r\nHost: cam\r\n\r\n",
     O::Complete, M::Get, R::Stream, 1, true},
    {"ActionInAbsoluteFormEmptyPath",
     "GET http://cam:14225?action=snapshot HTTP/1.1\r\nHost: cam\r\n\r\n", O::Complete, M::Get,
     R::Snapshot, 1, true},
    {"State", "GET /state?t=5 HTTP/1.1\r\nHost: a\r\n\r\n", O::Complete, M::Get, R::State, 1, true},
    {"OtherAction", "GET /?action=command HTTP/1.1\r\nHost: a\r\n\r\n", O::Complete, M::Get,
     R::Unknown, 1, true},
    {"RootQueryWithoutAction", "GET /?t=17 HTTP/1.1\r\nHost: a\r\n\r\n", O::Complete, M::Get,
     R::Page, 1, true},
    {"ActionNameIsCaseSensitive", "GET /?Action=stream HTTP/1.1\r\nHost: a\r\n\r\n", O::Complete,
     M::Get, R::Page, 1, true},
    {"ActionOnlyOnTheRoot", "GET /snapshot.jpg?action=stream HTTP/1.1\r\nHost: a\r\n\r\n",
     O::Complete, M::Get, R::Snapshot, 1, true},
    // Methods: case-sensitive; a method of HTTP that is not served (405) or another token (501).
    {"Post", "POST /snapshot.jpg HTTP/1.1\r\nHost: a\r\n\r\n", O::Complete, M::Post, R::Snapshot, 1,
     true},
    {"Controls", "POST /controls HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\n", O::Complete,
     M::Post, R::Controls, 1, false},
    {"PatchIsAnotherMethod", "PATCH / HTTP/1.1\r\nHost: a\r\n\r\n", O::Complete, M::Other, R::Page,
     1, true},
    {"UnknownMethod", "BREW /stream HTTP/1.1\r\nHost: a\r\n\r\n", O::Complete, M::Unknown,
     R::Stream, 1, true},
    {"LowerCaseGetIsUnknown", "get / HTTP/1.1\r\nHost: a\r\n\r\n", O::Complete, M::Unknown, R::Page,
     1, true},
    {"MethodLongerThanAnyKnown", "PROPFIND / HTTP/1.1\r\nHost: a\r\n\r\n", O::NotImplemented},
    {"NineThousandByteMethod", NineThousandByteMethod, O::NotImplemented},
    // The fields that decide access: where their values lie, blanks around them left out.
    {"EmptyHost", "GET / HTTP/1.1\r\nHost:\r\n\r\n", O::Complete, M::Get, R::Page, 1, true,
     AccessFields{""}},
    {"BasicCredentials",
     "GET /stream HTTP/1.1\r\nHost: cam.example:8080\r\n"
     "Authorization:   Basic dmlld2VyOm9wZW4gc2VzYW1l \t\r\n\r\n",
     O::Complete, M::Get, R::Stream, 1, true,
     AccessFields{"cam.example:8080", "Basic dmlld2VyOm9wZW4gc2VzYW1l"}},
    {"AuthorizationAnyCase", "GET / HTTP/1.0\r\nauthorization: basic eDp5\r\n\r\n", O::Complete,
     M::Get, R::Page, 0, false, AccessFields{nullptr, "basic eDp5"}},
    {"TwoAuthorizations",
     "GET / HTTP/1.1\r\nHost: a\r\nAuthorization: Basic eDp5\r\nAuthorization: Basic eDp6\r\n"
     "\r\n",
     O::Malformed},
    {"OriginOfAPage",
     "GET /snapshot.jpg HTTP/1.1\r\nHost: [::1]:14225\r\nOrigin: https://app.example\r\n\r\n",
     O::Complete, M::Get, R::Snapshot, 1, true,
     AccessFields{"[::1]:14225", nullptr, "https://app.example"}},
    {"TwoOrigins",
     "GET / HTTP/1.1\r\nHost: a\r\nOrigin: https://a.example\r\nOrigin: https://b.example\r\n"
     "\r\n",
     O::Malformed},
    {"Preflight",
     "OPTIONS /stream HTTP/1.1\r\nHost: cam\r\nOrigin: https://app.example\r\n"
     "Access-Control-Request-Method: GET\r\nAccess-Control-Request-Headers: authorization\r\n"
     "\r\n",
     O::Complete, M::Options, R::Stream, 1, true,
     AccessFields{"cam", nullptr, "https://app.example", true}},
    // A request with a body ends its connection (only POST /controls reads one).
    {"BodyByLength", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\n", O::Complete,
     M::Post, R::Page, 1, false},
    {"ZeroLengthBody", "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n", O::Complete,
     M::Get, R::Page, 1, true},
    {"RepeatedEqualLength",
     "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n", O::Complete,
     M::Post, R::Page, 1, false},
    {"ChunkedBody", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", O::Complete,
     M::Post, R::Page, 1, false},
    {"ChunkedLastOfSeveral",
     "GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n", O::Complete, M::Get,
     R::Page, 1, false},
    {"ChunkedLastOverTwoFields",
     "GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n",
     O::Complete, M::Get, R::Page, 1, false},
    {"ChunkedWithLength",
     "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
     O::Complete, M::Post, R::Page, 1, false},
    // A body whose end cannot be found: the last coding is not chunked, chunked came twice, or
    // no coding is named at all.
    {"GzipBody", "GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", O::Malformed},
    {"ChunkedThenGzip", "GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
     O::Malformed},
    {"ChunkedThenGzipOverTwoFields",
     "GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n",
     O::Malformed},
    {"ChunkedTwice", "GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked\r\n\r\n",
     O::Malformed},
    {"NoCodingNamed", "GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: ,\r\n\r\n", O::Malformed},
    {"GzipWithLength",
     "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: gzip\r\n\r\n",
     O::Malformed},
    {"ConflictingLengths",
     "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", O::Malformed},
    {"LengthNotANumber", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", O::Malformed},
    {"LengthListForm", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5, 5\r\n\r\n", O::Malformed},
    // Line ends: a bare LF ends a line, empty lines before the request line are skipped.
    {"BareLineFeeds", "GET /stream HTTP/1.1\nHost: a\n\n", O::Complete, M::Get, R::Stream, 1, true},
    {"LeadingEmptyLines", "\r\n\r\nGET / HTTP/1.0\r\n\r\n", O::Complete, M::Get, R::Page, 0, false},
    {"CrWithoutLineFeed", "GET / HTTP/1.1\rHost: a\r\n\r\n", O::Malformed},
    {"CrInsideField", "GET / HTTP/1.1\r\nHost: a\rb\r\n\r\n", O::Malformed},
    // Malformed request lines.
    {"Http09NoVersion", "GET /\r\n\r\n", O::Malformed},
    {"TwoSpaces", "GET  / HTTP/1.1\r\nHost: a\r\n\r\n", O::Malformed},
    {"ThreeFields", "GET / x HTTP/1.1\r\nHost: a\r\n\r\n", O::Malformed},
    {"TrailingSpace", "GET / HTTP/1.1 \r\nHost: a\r\n\r\n", O::Malformed},
    {"LeadingSpace", " GET / HTTP/1.1\r\nHost: a\r\n\r\n", O::Malformed},
    {"LowerCaseVersion", "GET / http/1.1\r\nHost: a\r\n\r\n", O::Malformed},
    {"VersionTooLong", "GET / HTTP/1.10\r\nHost: a\r\n\r\n", O::Malformed},
    {"TabInTarget", "GET /\tx HTTP/1.1\r\nHost: a\r\n\r\n", O::Malformed},
    {"NonAsciiTarget", "GET /\xC3\xA9 HTTP/1.1\r\nHost: a\r\n\r\n", O::Malformed},
    {"NulInMethod", std::string_view("GE\0T / HTTP/1.1\r\n\r\n", 19), O::Malformed},
    // Malformed header fields.
    {"SpaceBeforeColon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", O::Malformed},
    {"NoColon", "GET / HTTP/1.1\r\nHost: a\r\nJustText\r\n\r\n", O::Malformed},
    {"EmptyName", "GET / HTTP/1.1\r\nHost: a\r\n: x\r\n\r\n", O::Malformed},
    {"FoldedLine", "GET / HTTP/1.1\r\nHost: a\r\nX-A: one\r\n two\r\n\r\n", O::Malformed},
    {"ControlCharInValue", "GET / HTTP/1.1\r\nHost: a\r\nX-A: \x01\r\n\r\n", O::Malformed},
    {"ObsTextInValueAllowed", "GET / HTTP/1.1\r\nHost: a\r\nX-A: caf\xE9\r\n\r\n", O::Complete,
     M::Get, R::Page, 1, true},
    // Not complete yet.
    {"NoEmptyLineYet", "GET / HTTP/1.1\r\nHost: a\r\n", O::NeedMore},
    {"EndsInCr", "GET / HTTP/1.1\r\nHost: a\r\n\r", O::NeedMore},
    {"Nothing", "", O::NeedMore},
};

class RequestHead : public testing::TestWithParam<HeadCase> {};

void ExpectCase(const HeadCase& c, HeadOutcome outcome, const RequestParser& parser) {
  ASSERT_EQ(outcome, c.outcome);
  if (outcome != O::Complete) return;
  EXPECT_EQ(parser.head.method, c.method);
  EXPECT_EQ(parser.head.resource, c.resource);
  EXPECT_EQ(parser.head.minorVersion, c.minorVersion);
  EXPECT_EQ(parser.head.keepAlive, c.keepAlive);
  EXPECT_EQ(parser.headLength, c.bytes.size());
  if (!c.access) return;
  const HttpRequestHead& head = parser.head;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
  auto text = [&](FieldSpan span) { return std::string(FieldText(bytes, span)); };
  EXPECT_EQ(head.sawAuthority, c.access->authority != nullptr);
  EXPECT_EQ(text(head.authority), c.access->authority ? c.access->authority : "");
  EXPECT_EQ(text(head.authorization), c.access->authorization ? c.access->authorization : "");
  EXPECT_EQ(head.sawOrigin, c.access->origin != nullptr);
  EXPECT_EQ(text(head.origin), c.access->origin ? c.access->origin : "");
  EXPECT_EQ(head.asksPreflight, c.access->preflight);
}

const std::uint8_t* Bytes(std::string_view text) {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}

TEST_P(RequestHead, WholeAtOnce) {
  const HeadCase& c = GetParam();
  RequestParser parser;
  const HeadOutcome outcome = ParseRequestHead(parser, Bytes(c.bytes), c.bytes.size());
  ExpectCase(c, outcome, parser);
}

// Every byte in a buffer of its own size, so that a look at a byte not yet arrived is caught.
TEST_P(RequestHead, ByteByByte) {
  const HeadCase& c = GetParam();
  RequestParser parser;
  HeadOutcome outcome = O::NeedMore;
  for (std::size_t n = 1; n <= c.bytes.size() && outcome == O::NeedMore; ++n) {
    const std::vector<std::uint8_t> arrived(c.bytes.begin(), c.bytes.begin() + n);
    outcome = ParseRequestHead(parser, arrived.data(), arrived.size());
  }
  ExpectCase(c, outcome, parser);
}

INSTANTIATE_TEST_SUITE_P(Http, RequestHead, testing::ValuesIn(Cases),
                         [](const testing::TestParamInfo<HeadCase>& param) {
                           return std::string(param.param.name);
                         });

HeadOutcome ParseAll(const std::string& text, RequestParser& parser) {
  return ParseRequestHead(parser, Bytes(text), text.size());
}

// A head of exactly the limit is served; one byte more is refused, as 414 while the request
// line has not ended and as 431 once it has.
TEST(RequestHeadLimits, EightKibibytesAndNoMore) {
  const std::string line = "GET / HTTP/1.1\r\nHost: a\r\nX-Fill: ";
  const std::string fits =
      line + std::string(MaxRequestHeadBytes - line.size() - 4, 'b') + "\r\n\r\n";
  ASSERT_EQ(fits.size(), MaxRequestHeadBytes);
  RequestParser parser;
  EXPECT_EQ(ParseAll(fits, parser), O::Complete);

  const std::string longer = line + std::string(MaxRequestHeadBytes - line.size(), 'b');
  RequestParser large;
  EXPECT_EQ(ParseAll(longer.substr(0, MaxRequestHeadBytes - 1), large), O::NeedMore);
  EXPECT_EQ(ParseAll(longer, large), O::HeadTooLarge);

  const std::string target = "GET /" + std::string(MaxRequestHeadBytes, 'a');
  RequestParser uri;
  EXPECT_EQ(ParseRequestHead(uri, Bytes(target), MaxRequestHeadBytes), O::TargetTooLong);
}

// Garbage is refused as soon as it shows: a TLS handshake at its first byte, a bad field
// before the head would end.
TEST(RequestHeadLimits, GarbageRefusedBeforeTheHeadEnds) {
  RequestParser tls;
  const std::uint8_t hello[] = {0x16, 0x03, 0x01};
  EXPECT_EQ(ParseRequestHead(tls, hello, 1), O::Malformed);

  RequestParser field;
  EXPECT_EQ(ParseAll("GET / HTTP/1.1\r\nHost: a\r\nX: \x7F", field), O::Malformed);
}

// The head ends at its empty line: the next request behind it is not taken, and the outcome
// stays until the parser is reset.
TEST(RequestHeadLimits, PipelinedRequestIsLeftForTheNextParse) {
  const std::string first = "GET /snapshot.jpg HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string both = first + "HEAD /stream HTTP/1.1\r\nHost: a\r\n\r\n";
  RequestParser parser;
  ASSERT_EQ(ParseAll(both, parser), O::Complete);
  EXPECT_EQ(parser.headLength, first.size());
  EXPECT_EQ(parser.head.resource, R::Snapshot);
  EXPECT_EQ(ParseAll(both, parser), O::Complete);
  EXPECT_EQ(parser.head.resource, R::Snapshot);

  parser = RequestParser{};
  const std::string rest = both.substr(first.size());
  ASSERT_EQ(ParseAll(rest, parser), O::Complete);
  EXPECT_EQ(parser.head.method, M::Head);
  EXPECT_EQ(parser.head.resource, R::Stream);
}

}  // namespace

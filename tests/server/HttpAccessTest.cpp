// Who may use the HTTP mode: the credentials file read as a table of files (each error names
// its line and never the hash), Basic credentials decoded, passwords checked against hashes
// that mkpasswd made, the Host rule against DNS rebinding, the origins of --allow-origin, and
// the digest the checked credentials are remembered under.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "Credentials.h"
#include "HttpAccess.h"
#include "InjectedFaults.h"
#include "Sha256.h"

namespace {

// "open sesame", hashed by mkpasswd (package whois) with each method it offers that we accept,
// and with two that we refuse.
constexpr const char* Yescrypt =
    "$y$j9T$vi/u9F.OpvBOGzZsCoXgN/$Wsm9/dRjWQarX0bpqGdnr5hLsz8Io3iezlJvk.2shD3";
// Cost 05 means 2^5 = 32 rounds of key setup, so checking a password against this hash takes
// little time. The rows below count on its layout: "$2b$05" is the first six characters, and the
// whole hash is 60 characters long.
constexpr const char* Bcrypt2b = "$2b$05$59rKowL/ViNDlS4oU/QjUOa.aT41K.UWd7XJRBK4ooZv7fTOlsR8q";
// The same bcrypt hash under the prefix that PHP's crypt writes: one algorithm.
constexpr const char* Bcrypt2y = "$2y$05$59rKowL/ViNDlS4oU/QjUOa.aT41K.UWd7XJRBK4ooZv7fTOlsR8q";
// A well-formed hash of a refused method, so the error it draws must come from its prefix and not
// from a broken shape.
constexpr const char* Sha512crypt =
    "$6$RWqEvdvslWOiMWyb$Sxr2/2RPgayFua2CX34EpvMWHfUSBXGYRpTltlYmlHjDBYar6fvjoXDzPuJQU2TDO4OIx5ugJ"
    "NAVhVJ/Mpe8m1";
constexpr const char* Md5crypt = "$1$bsfnAkoq$wwt3bj/HaXp0wzD0uqINl1";

// The test compares users and error in every row, so a row fills in one and leaves the other
// empty. A failed read therefore hands over no user at all, not even one from a good line above
// the bad one.
struct FileCase {
  const char* name;
  std::string text;
  std::vector<std::string> users;  // on success
  std::string error;               // otherwise
};

// Strings rather than char pointers, so that the rows can join them with +. Both must stay above
// FileCases: such objects are initialized in the order they are defined, and a table built first
// would read strings that do not exist yet.
const std::string Y = Yescrypt;
const std::string B = Bcrypt2b;

// BcryptCostOutOfRange keeps the length right: B.substr(6) drops "$2b$05", so the hash becomes
// "$2b$99" followed by "$59rK..." and only the cost is wrong. ControlCharInUser splits its literal
// because "\x01b" would be read as the single character 0x1B. The row with comments and CR LF ends
// without a line break, so a last line must count without one.
const FileCase FileCases[] = {
    {"OneUser", "viewer:" + Y + "\n", {"viewer"}, ""},
    {"CommentsBlankLinesAndCrLf",
     "# cameras of the house\r\n\r\n  \t\nviewer:" + Y + "\r\n# admin below\nadmin:" + B,
     {"viewer", "admin"},
     ""},
    {"BcryptOfPhp", std::string("p:") + Bcrypt2y + "\n", {"p"}, ""},
    {"BlanksAroundTheLine", "  viewer:" + B + "  \n", {"viewer"}, ""},
    {"NoColon", "# users\nviewer " + Y + "\n", {}, "line 2: no ':' between the user and the hash"},
    {"EmptyUser", ":" + Y + "\n", {}, "line 1: no user before the ':'"},
    {"ControlCharInUser",
     "a\x01"
     "b:" +
         Y + "\n",
     {},
     "line 1: the user holds a control character"},
    {"Sha512cryptRefused",
     "viewer:" + B + "\nold:" + Sha512crypt + "\n",
     {},
     "line 2: the hash is not yescrypt ($y$) or bcrypt ($2b$, $2y$), as mkpasswd makes them"},
    {"Md5cryptRefused",
     std::string("old:") + Md5crypt,
     {},
     "line 1: the hash is not yescrypt ($y$) or bcrypt ($2b$, $2y$), as mkpasswd makes them"},
    {"DesRefused",
     "old:abJnggxhB/yWI\n",
     {},
     "line 1: the hash is not yescrypt ($y$) or bcrypt ($2b$, $2y$), as mkpasswd makes them"},
    {"PlainPasswordRefused",
     "viewer:open sesame\n",
     {},
     "line 1: the hash is not yescrypt ($y$) or bcrypt ($2b$, $2y$), as mkpasswd makes them"},
    {"HashCutShort",
     "viewer:" + Y.substr(0, Y.size() - 5) + "\n",
     {},
     "line 1: the hash is malformed"},
    {"HashRunOn", "viewer:" + B + "xx\n", {}, "line 1: the hash is malformed"},
    {"BcryptCostOutOfRange",
     "viewer:$2b$99" + B.substr(6) + "\n",
     {},
     "line 1: the hash is malformed"},
    {"SpaceInsideHash",
     "viewer:$y$j9T $vi/u9F\n",
     {},
     "line 1: the hash holds a character no crypt(3) hash has"},
    {"UserTwice",
     "viewer:" + Y + "\nviewer:" + B + "\n",
     {},
     "line 2: user 'viewer' is named twice"},
    {"OnlyComments", "# nobody yet\n\n", {}, "no user in it"},
    {"Empty", "", {}, "no user in it"},
};

class CredentialsFile : public testing::TestWithParam<FileCase> {};

TEST_P(CredentialsFile, ReadsUsersOrNamesTheLine) {
  const FileCase& c = GetParam();
  const CredentialsRead read = ReadCredentials(c.text);
  EXPECT_EQ(read.error, c.error);
  // Only the names are compared, in the order of the file; the hashes that go with them are tested
  // through PasswordMatches.
  std::vector<std::string> users;
  for (const Credential& u : read.users) users.push_back(u.user);
  // The search below takes twelve characters from index 8, for Bcrypt2b "9rKowL/ViNDl". Starting
  // there skips the method prefix, which the error for a refused method quotes itself as "$2b$"
  // and would otherwise match.
  EXPECT_EQ(users, c.users);
  // No error repeats a hash or a piece of one.
  for (const char* hash : {Yescrypt, Bcrypt2b, Sha512crypt, Md5crypt})
    EXPECT_EQ(read.error.find(std::string(hash).substr(8, 12)), std::string::npos) << read.error;
}

// The row's name becomes the end of the test's name, as in
// Access/CredentialsFile.ReadsUsersOrNamesTheLine/OneUser. GoogleTest takes only letters, digits
// and underscores there and wants each name once, which binds whoever adds a row.
INSTANTIATE_TEST_SUITE_P(Access, CredentialsFile, testing::ValuesIn(FileCases),
                         [](const testing::TestParamInfo<FileCase>& p) {
                           return std::string(p.param.name);
                         });

TEST(CredentialsFileOnDisk, ErrorsNameTheFile) {
  const CredentialsRead missing = LoadCredentials("/nonexistent/lensbox-users");
  EXPECT_EQ(missing.error,
            "credentials file '/nonexistent/lensbox-users': No such file or directory");
  EXPECT_TRUE(missing.users.empty());

  // An array and not a pointer to a literal, because mkstemp writes the chosen name over the six
  // X's. The later calls and the expected messages use that name.
  char path[] = "/tmp/lensbox-credentials-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string text = "viewer:" + B + "\nbad line\n";
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  const CredentialsRead bad = LoadCredentials(path);
  EXPECT_EQ(bad.error, std::string("credentials file '") + path +
                           "', line 2: no ':' between the user and the hash");
  {
    // interrupted and short reads: the file is still read whole
    const InjectedFaults faults(
        {{sys::Call::Read, sys::Fault{EINTR}, 0, 3}, {sys::Call::Read, sys::Fault{0, 7}}});
    const CredentialsRead pieces = LoadCredentials(path);
    EXPECT_EQ(pieces.error, bad.error);
    // Shows that the faults really struck; without it the block would pass even if nothing was
    // injected. The text has 7 + 60 + 1 + 9 = 77 bytes, so pieces of 7 bytes need 11 reads, and
    // with the three interruptions at least 14 faults are due.
    EXPECT_GE(faults.Injected(), 3 + static_cast<int>(text.size() / 7));
  }
  {
    // Unlike EINTR, which is retried, EIO ends the load. The error then carries the system's text
    // for it and no line number, since the fault lies in the reading and not in what a line says.
    const InjectedFaults faults({{sys::Call::Read, sys::Fault{EIO}, 1}});
    const CredentialsRead failed = LoadCredentials(path);
    EXPECT_EQ(failed.error, std::string("credentials file '") + path + "': Input/output error");
    EXPECT_TRUE(failed.users.empty());
  }
  // Last, because each load above opens the file anew by its name.
  unlink(path);
}

struct PasswordCase {
  const char* hash;
  const char* password;
  bool matches;
};

class PasswordCheck : public testing::TestWithParam<PasswordCase> {};

TEST_P(PasswordCheck, MatchesOnlyTheRightPassword) {
  EXPECT_EQ(PasswordMatches(GetParam().hash, GetParam().password), GetParam().matches);
}

// No name generator here, so the tests are numbered from 0 by position, and a row put in the
// middle renames those after it. The wrong passwords differ by a trailing space, by being empty
// and by the case of one letter, so neither trimming nor case folding may creep in.
INSTANTIATE_TEST_SUITE_P(Access, PasswordCheck,
                         testing::Values(PasswordCase{Yescrypt, "open sesame", true},
                                         PasswordCase{Yescrypt, "open sesame ", false},
                                         PasswordCase{Yescrypt, "", false},
                                         PasswordCase{Bcrypt2b, "open sesame", true},
                                         PasswordCase{Bcrypt2b, "Open sesame", false},
                                         PasswordCase{Bcrypt2y, "open sesame", true}));

struct BasicCase {
  const char* name;
  const char* authorization;
  // Empty when the header must be refused. That differs from a pair with an empty password, which
  // EmptyPassword expects to be decoded.
  std::optional<std::pair<std::string, std::string>> expected;
};

// NonCanonicalPadding differs from EmptyPassword in one character. In "cjo=" three characters
// carry 18 bits for two bytes, so the last two bits are spare: "o" is 40, binary 101000, with
// spare bits 00, while "p" is 41, binary 101001, with 01. Both would give "user:", but only the
// form with zero bits is accepted. ColonInPassword shows that the first colon separates and later
// ones belong to the password.
const BasicCase BasicCases[] = {
    // base64("viewer:open sesame"), as curl --user sends it
    {"Curl", "Basic dmlld2VyOm9wZW4gc2VzYW1l", {{"viewer", "open sesame"}}},
    {"SchemeInAnyCaseAndSpaces", "bAsIc   dmlld2VyOm9wZW4gc2VzYW1l", {{"viewer", "open sesame"}}},
    {"ColonInPassword", "Basic dXNlcjphOmI=", {{"user", "a:b"}}},                 // user:a:b
    {"EmptyPassword", "Basic dXNlcjo=", {{"user", ""}}},                          // user:
    {"Utf8Password", "Basic dXNlcjrDqXTDqQ==", {{"user", "\xC3\xA9t\xC3\xA9"}}},  // user:été
    {"NoColon", "Basic dXNlcg==", std::nullopt},                                  // user
    {"OtherScheme", "Bearer dmlld2VyOm9wZW4gc2VzYW1l", std::nullopt},
    {"NoCredentials", "Basic", std::nullopt},
    {"NotBase64", "Basic dmlld2V!Om9wZW4gc2VzYW1l", std::nullopt},
    {"MissingPadding", "Basic dXNlcjo", std::nullopt},
    {"NonCanonicalPadding", "Basic dXNlcjp=", std::nullopt},  // leftover bits set
    {"PaddingInside", "Basic dX=lcjo=", std::nullopt},
    {"NulInPassword", "Basic dXNlcjphAGI=", std::nullopt},  // user:a\0b, which crypt would cut
};

class BasicDecoding : public testing::TestWithParam<BasicCase> {};

TEST_P(BasicDecoding, GivesUserAndPasswordOrNothing) {
  const BasicCase& c = GetParam();
  const std::optional<BasicCredentials> got = DecodeBasic(c.authorization);
  // ASSERT, because the lines after it dereference both optionals: if only one held a value, going
  // on would read an empty one. When both are empty, the refusal was expected and the test is
  // done.
  ASSERT_EQ(got.has_value(), c.expected.has_value());
  if (!got) return;
  EXPECT_EQ(got->user, c.expected->first);
  EXPECT_EQ(got->password, c.expected->second);
}

INSTANTIATE_TEST_SUITE_P(Access, BasicDecoding, testing::ValuesIn(BasicCases),
                         [](const testing::TestParamInfo<BasicCase>& p) {
                           return std::string(p.param.name);
                         });

sockaddr_storage Address(const char* text) {
  sockaddr_storage s{};
  if (std::strchr(text, ':') != nullptr) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(s);
    v6.sin6_family = AF_INET6;
    EXPECT_EQ(inet_pton(AF_INET6, text, &v6.sin6_addr), 1);
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(s);
    v4.sin_family = AF_INET;
    EXPECT_EQ(inet_pton(AF_INET, text, &v4.sin_addr), 1);
  }
  return s;
}

struct HostCase {
  const char* name;
  const char* authority;  // nullptr: the request named none
  const char* local;      // the connection's own address
  bool listenerTakesLocalhost;
  bool allowed;
};

const HostCase HostCases[] = {
    {"Http10WithoutHost", nullptr, "192.0.2.7", false, true},
    {"OwnAddress", "192.0.2.7:14225", "192.0.2.7", false, true},
    {"OwnAddressWithoutPort", "192.0.2.7", "192.0.2.7", false, true},
    {"OwnAddressOtherPort", "192.0.2.7:80", "192.0.2.7", false, true},
    {"AnotherAddress", "192.0.2.8:14225", "192.0.2.7", false, false},
    {"OwnAddressOnDualStack", "127.0.0.1:14225", "::ffff:127.0.0.1", true, true},
    {"OwnIpv6", "[2001:db8::7]:14225", "2001:db8::7", false, true},
    {"Ipv6Loopback", "[::1]", "::1", true, true},
    {"Ipv6NotOurs", "[2001:db8::8]:14225", "2001:db8::7", false, false},
    {"Ipv6WithoutBrackets", "::1", "::1", true, false},
    {"NameInBrackets", "[localhost]", "127.0.0.1", true, false},
    {"LocalhostOnLoopback", "localhost:14225", "127.0.0.1", true, true},
    {"LocalhostAnyCaseFinalDot", "LocalHost.:14225", "127.0.0.1", true, true},
    {"LocalhostOnAnotherAddress", "localhost:14225", "127.0.0.1", false, false},
    {"AllowedName", "Camera.Example.org:14225", "192.0.2.7", false, true},
    {"AllowedNameFinalDot", "camera.example.org.", "192.0.2.7", false, true},
    {"OwnHostName", "lensbox-test-host", "192.0.2.7", false, true},
    {"OwnHostNameDotLocal", "lensbox-test-host.local:14225", "192.0.2.7", false, true},
    {"RebindingName", "attacker.example:14225", "192.0.2.7", true, false},
    {"SubdomainOfAllowed", "evil.camera.example.org", "192.0.2.7", false, false},
    {"SuffixOfOwnName", "x-lensbox-test-host", "192.0.2.7", false, false},
    {"Empty", "", "192.0.2.7", true, false},
    {"PortOnly", ":14225", "192.0.2.7", true, false},
    {"PortNotANumber", "192.0.2.7:http", "192.0.2.7", false, false},
    {"TwoColons", "192.0.2.7:1:2", "192.0.2.7", false, false},
    {"DecimalAddressIsAName", "3221225991", "192.0.2.7", false, false},
};

class HostRule : public testing::TestWithParam<HostCase> {};

TEST_P(HostRule, AnswersOnlyNamesOfThisServer) {
  const HostCase& c = GetParam();
  HttpAccessSettings settings;
  settings.allowedHosts = {"camera.example.org"};
  settings.hostName = "lensbox-test-host";
  // The flag tells a request without a host from one with an empty host, since both pass "" as
  // text: Http10WithoutHost is allowed and Empty is refused.
  EXPECT_EQ(AuthorityAllowed(c.authority ? c.authority : "", c.authority != nullptr, settings,
                             Address(c.local), c.listenerTakesLocalhost),
            c.allowed);
}

INSTANTIATE_TEST_SUITE_P(Access, HostRule, testing::ValuesIn(HostCases),
                         [](const testing::TestParamInfo<HostCase>& p) {
                           return std::string(p.param.name);
                         });

TEST(HostRule, LocalhostForListenersOnLoopbackOrEveryAddress) {
  for (const char* listener :
       {"127.0.0.1", "127.0.1.1", "::1", "0.0.0.0", "::", "::ffff:127.0.0.1"})
    EXPECT_TRUE(TakesLocalhost(Address(listener))) << listener;
  for (const char* listener : {"192.0.2.7", "2001:db8::7", "::ffff:192.0.2.7"})
    EXPECT_FALSE(TakesLocalhost(Address(listener))) << listener;
}

TEST(Origins, OnlyTheConfiguredOnesMatch) {
  HttpAccessSettings settings;
  settings.allowedOrigins = {"https://app.example", "http://192.0.2.9:8080"};
  ASSERT_NE(AllowedOrigin("https://app.example", settings), nullptr);
  // The result points to the configured spelling, not to the one the request used, hence lower
  // case for an upper-case request.
  EXPECT_EQ(*AllowedOrigin("HTTPS://App.Example", settings), "https://app.example");
  EXPECT_EQ(*AllowedOrigin("http://192.0.2.9:8080", settings), "http://192.0.2.9:8080");
  // The default port is not filled in or dropped: ":443" makes a different origin here, although
  // it names the same server.
  for (const char* other : {"https://app.example:443", "http://app.example", "null", "",
                            "https://app.example.attacker.example", "http://192.0.2.9"})
    EXPECT_EQ(AllowedOrigin(other, settings), nullptr) << other;

  for (const char* good : {"https://app.example", "http://192.0.2.9:8080", "http://[::1]:3000"})
    EXPECT_TRUE(IsOrigin(good)) << good;
  for (const char* bad :
       {"app.example", "https://app.example/", "https://app.example/page", "ftp://app.example",
        "https://", "https://a b", "https://u@app.example", "https://app.example:x", "*"})
    EXPECT_FALSE(IsOrigin(bad)) << bad;
  // 208 characters, each of them acceptable alone, so it is the length that is refused.
  EXPECT_FALSE(IsOrigin("https://" + std::string(200, 'a')));
}

std::string Hex(const Sha256Digest& d) {
  std::string out;
  // Two digits and the closing NUL of snprintf. The "%02x" keeps a leading zero, so byte 0x0A
  // gives "0a" and the digest always has 64 digits.
  char two[3];
  for (std::uint8_t b : d) {
    std::snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out;
}

// FIPS 180-2 appendix B's messages, and lengths around the padding's block edge, with the
// digest the coreutils' sha256sum gives for them.
TEST(Sha256Digest, KnownMessages) {
  EXPECT_EQ(Hex(Sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Hex(Sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Hex(Sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // Exactly 15,625 blocks of 64 bytes, so the padding gets a block of its own.
  EXPECT_EQ(Hex(Sha256(std::string(1000000, 'a'))),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // Padding adds one marker byte and an 8-byte length: 55 + 9 = 64 still fits one block, while 56
  // + 9 = 65 in the next check spills into a second.
  EXPECT_EQ(Hex(Sha256(std::string(55, 'a'))),
            "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318");
  EXPECT_EQ(Hex(Sha256(std::string(56, 'a'))),
            "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a");
  // Two parts give the digest of the one message they make.
  EXPECT_EQ(Sha256("abcdbcdecdefdefgefghfghighijhijk", "ijkljklmklmnlmnomnopnopq"),
            Sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"));
}

}  // namespace

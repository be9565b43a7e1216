// The credentials file and Basic credentials (Credentials.h), on libxcrypt's crypt_rn and
// crypt_checksalt.
#include "Credentials.h"

#include <crypt.h>
#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "Sys.h"

namespace {

// A credentials file is a short list; anything larger is not one (a device, a wrong path).
constexpr std::size_t MaxCredentialsFileBytes = 1 << 20;

// Returns a view into the caller's text, so that text must outlive it. The carriage return is
// stripped at the end only, which lets files with CR LF lines through. Blanks around the colon
// stay, and so become part of the user or the hash.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

bool HasControlCharacter(std::string_view text) {
  // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative and pass for
  // control characters.
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  return false;
}

// The alphabet of crypt(3) strings: its base64 digits and the "$" between the fields.
bool IsCryptCharacter(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
         c == '/' || c == '$';
}

bool IsAcceptedKind(std::string_view hash) {
  return hash.starts_with("$y$") || hash.starts_with("$2b$") || hash.starts_with("$2y$");
}

// What is wrong with a hash, or nothing. A hash whose settings libxcrypt refuses, or that is
// not exactly as long as a hash made with its settings (a line cut short or run on), is
// malformed; whether its checksum is the right one only a password can tell.
const char* HashProblem(const std::string& hash) {
  // Checked first, because the accepted prefixes guarantee that the search for the last "$" below
  // finds one.
  if (!IsAcceptedKind(hash))
    return "the hash is not yescrypt ($y$) or bcrypt ($2b$, $2y$), as mkpasswd makes them";
  for (char c : hash)
    if (!IsCryptCharacter(c)) return "the hash holds a character no crypt(3) hash has";
  if (crypt_checksalt(hash.c_str()) != CRYPT_SALT_OK) return "the hash is malformed";
  // On the heap because libxcrypt's crypt_data takes tens of kilobytes.
  auto data = std::make_unique<crypt_data>();
  // Hashes an empty password with the settings of this hash, only to see the form of the result.
  // It costs one full hash for each user in the file.
  const char* made = crypt_rn("", hash.c_str(), data.get(), sizeof *data);
  if (made == nullptr || std::strlen(made) != hash.size()) return "the hash is malformed";
  // Compares only what precedes the last "$", since the checksum of the empty password normally
  // differs. For a hash starting "$2b$05$" settingsEnd is 6 and "$2b$05" is compared.
  const std::size_t settingsEnd = hash.rfind('$');
  if (std::strncmp(made, hash.c_str(), settingsEnd) != 0) return "the hash is malformed";
  return nullptr;
}

// Gives -1 for "=" as well, which is how DecodeBase64 refuses padding in a wrong place.
int Base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// RFC 4648 section 4, padded, and canonical: the bits that padding leaves over are zero, so
// that one user and password have one encoding.
std::optional<std::string> DecodeBase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  // Counts at most two "=". In "a===" the count is 2, so the "=" at index 1 is looked up as a
  // digit and refused.
  std::size_t padding = 0;
  if (text.back() == '=') ++padding;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      int digit = 0;
      if (c == '=' && last && j >= 4 - padding) {
        digit = 0;
      } else {
        digit = Base64Digit(c);
        if (digit < 0) return std::nullopt;
      }
      group = group << 6 | static_cast<std::uint32_t>(digit);
    }
    const std::size_t bytes = last ? 3 - padding : 3;
    // The bytes that padding removes must be zero in the 24-bit group. "TWE=" decodes to "Ma", but
    // "TWF=" leaves 0x40 in the low byte and is refused.
    if (last && (padding == 1 ? (group & 0xFF) != 0 : padding == 2 ? (group & 0xFFFF) != 0 : false))
      return std::nullopt;
    for (std::size_t k = 0; k < bytes; ++k)
      out.push_back(static_cast<char>(group >> (16 - 8 * k) & 0xFF));
  }
  return out;
}

// Folds ASCII letters only, so the result does not depend on the locale.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    const char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
    if (x != y) return false;
  }
  return true;
}

}  // namespace

CredentialsRead ReadCredentials(std::string_view text) {
  CredentialsRead read;
  std::size_t number = 0;
  // Clears the users read so far, so one bad line never leaves a partial list in force. It
  // captures number by reference and so reports the line being read.
  auto fail = [&](const std::string& what) {
    read.users.clear();
    read.error = "line " + std::to_string(number) + ": " + what;
    return read;
  };
  while (!text.empty()) {
    ++number;
    const std::size_t end = text.find('\n');
    const std::string_view line = Trim(text.substr(0, end));
    // Only moves the view forward, so line stays valid. Without a final newline the rest of the
    // text is the last line, and the loop ends after it.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '#') continue;
    // The first colon ends the user. A further one lands in the hash, where IsCryptCharacter
    // refuses it, so lines with more fields fail.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return fail("no ':' between the user and the hash");
    const std::string_view user = line.substr(0, colon);
    if (user.empty()) return fail("no user before the ':'");
    if (HasControlCharacter(user)) return fail("the user holds a control character");
    for (const Credential& earlier : read.users)
      if (earlier.user == user) return fail("user '" + std::string(user) + "' is named twice");
    const std::string hash(line.substr(colon + 1));
    if (const char* problem = HashProblem(hash)) return fail(problem);
    read.users.push_back({std::string(user), hash});
  }
  if (read.users.empty()) read.error = "no user in it";
  return read;
}

CredentialsRead LoadCredentials(const std::string& path) {
  CredentialsRead read;
  const int fd = sys::Open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    read.error = "credentials file '" + path + "': " + std::generic_category().message(errno);
    return read;
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = sys::Read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // The message is built before the close, which could change errno.
      read.error = "credentials file '" + path + "': " + std::generic_category().message(errno);
      sys::Close(fd);
      return read;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // Tested after each read, so an endless source is stopped at most one buffer past the limit. A
    // file of exactly 1 MiB still passes.
    if (text.size() > MaxCredentialsFileBytes) {
      sys::Close(fd);
      read.error = "credentials file '" + path + "': larger than 1 MiB";
      return read;
    }
  }
  sys::Close(fd);
  read = ReadCredentials(text);
  if (!read.error.empty()) read.error = "credentials file '" + path + "', " + read.error;
  return read;
}

std::optional<BasicCredentials> DecodeBasic(std::string_view authorization) {
  // credentials = auth-scheme 1*SP token68 (RFC 9110 section 11.4); the scheme in any case.
  const std::size_t space = authorization.find(' ');
  if (space == std::string_view::npos ||
      !EqualsIgnoringCase(authorization.substr(0, space), "Basic"))
    return std::nullopt;
  // Starts at the first space, and the loop below then drops however many there are before the
  // base64.
  std::string_view encoded = authorization.substr(space);
  while (!encoded.empty() && encoded.front() == ' ') encoded.remove_prefix(1);
  const std::optional<std::string> decoded = DecodeBase64(encoded);
  if (!decoded || HasControlCharacter(*decoded)) return std::nullopt;
  // Splits at the first colon, so a password may hold more of them: "bob:a:b" gives user "bob" and
  // password "a:b".
  const std::size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

bool PasswordMatches(const std::string& hash, const std::string& password) {
  auto data = std::make_unique<crypt_data>();
  // The stored hash serves as the setting, so the same method, cost and salt are applied to the
  // password.
  const char* made = crypt_rn(password.c_str(), hash.c_str(), data.get(), sizeof *data);
  // Equal lengths are required before the loop, which indexes both strings up to hash.size(). A
  // failed crypt_rn counts as no match.
  bool same = made != nullptr && std::strlen(made) == hash.size();
  if (same) {
    // Gathers the differences of all bytes instead of stopping at the first, so the time does not
    // tell how much of the hash agreed.
    unsigned char difference = 0;
    for (std::size_t i = 0; i < hash.size(); ++i)
      difference |= static_cast<unsigned char>(made[i] ^ hash[i]);
    same = difference == 0;
  }
  // Wipes what hashing left in the work area; a plain memset just before the release could be
  // optimized away. The result made points into this area, so it must not be read after this.
  explicit_bzero(data.get(), sizeof *data);
  return same;
}

// The users of the HTTP mode: a credentials file of lines "user:hash", the hash a crypt(3)
// string of libxcrypt (yescrypt "$y$", bcrypt "$2b$" or "$2y$", as mkpasswd(1) writes them),
// with comment lines ("#" first) and blank lines; the Basic credentials of a request
// (RFC 7617); and the check of a password against a user's hash.
//
// A file is read whole on the main thread before the service starts. Error texts name the
// line and what is wrong with it, never the hash on it. PasswordMatches runs on the thread
// that checks passwords (HttpPasswordCheck.h).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct Credential {
  std::string user;
  std::string hash;
};

struct CredentialsRead {
  std::vector<Credential> users;  // in the order of the file
  std::string error;              // empty when the file is usable, else "line N: what"
};

// The users in the text of a credentials file. A file that names no user is an error: with
// it in force nobody could ever be let in.
CredentialsRead ReadCredentials(std::string_view text);

// The file at `path`, read and then as ReadCredentials; an error also names the file.
CredentialsRead LoadCredentials(const std::string& path);

// The user id and password of an Authorization value "Basic <base64 of user:password>"; none
// for another scheme, base64 that is not canonical, no colon, or a NUL or other control
// character (which crypt(3) would cut the password at).
struct BasicCredentials {
  std::string user;
  std::string password;
};
std::optional<BasicCredentials> DecodeBasic(std::string_view authorization);

// Whether `password` gives `hash` under crypt(3), compared in constant time. Slow on purpose
// (tens of milliseconds for yescrypt at its default cost).
bool PasswordMatches(const std::string& hash, const std::string& password);

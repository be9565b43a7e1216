// SHA-256 (FIPS 180-4): the digest under which the HTTP mode remembers credentials it has
// checked, so that a password is never kept in the clear. Not for bulk data: one block at a
// time, plainly written.
//
// No state outside the call; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

using Sha256Digest = std::array<std::uint8_t, 32>;

// The digest of `first` followed by `second` (a key and a message, say), as of one message.
Sha256Digest Sha256(std::string_view first, std::string_view second = {});

// Fuzzes ParseRequestHead with arbitrary bytes, as a client sends them: the whole input at once,
// and again as it would trickle in, in pieces of 1, 2, 3, ... bytes, each call seeing a buffer of
// exactly the bytes that have arrived (so a read past them is caught). Both must agree on the
// outcome and on what a complete head says, and a complete head must end in LF within the input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "HttpRequest.h"

namespace {

bool SameHead(const RequestParser& a, const RequestParser& b) {
  return a.headLength == b.headLength && a.head.method == b.head.method &&
         a.head.resource == b.head.resource && a.head.minorVersion == b.head.minorVersion &&
         a.head.keepAlive == b.head.keepAlive;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > MaxRequestHeadBytes) size = MaxRequestHeadBytes;  // the caller's buffer holds no more
  const std::vector<std::uint8_t> whole(data, data + size);

  RequestParser once;
  const HeadOutcome outcome = ParseRequestHead(once, whole.data(), whole.size());
  if (outcome == HeadOutcome::Complete &&
      (once.headLength == 0 || once.headLength > size || whole[once.headLength - 1] != '\n'))
    __builtin_trap();
  if (outcome == HeadOutcome::NeedMore && size == MaxRequestHeadBytes) __builtin_trap();

  RequestParser pieces;
  HeadOutcome last = HeadOutcome::NeedMore;
  std::size_t arrived = 0;
  for (std::size_t piece = 1; arrived < size && last == HeadOutcome::NeedMore; ++piece) {
    arrived = arrived + piece < size ? arrived + piece : size;
    const std::vector<std::uint8_t> sofar(data, data + arrived);
    last = ParseRequestHead(pieces, sofar.data(), sofar.size());
  }
  // Every decision rests on the bytes scanned so far, so the pieces decide as the whole did.
  if (last != outcome) __builtin_trap();
  if (outcome == HeadOutcome::Complete && !SameHead(once, pieces)) __builtin_trap();
  // Once decided, the outcome stays.
  if (last != HeadOutcome::NeedMore && ParseRequestHead(pieces, whole.data(), size) != last)
    __builtin_trap();
  return 0;
}

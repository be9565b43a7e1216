// A codec context kept for the whole run of a fuzz target and made fresh again for each input,
// so that every input starts from the state a new program has and a crash reproduces from its
// input alone. Reconstructing it in place costs a 385 KB clear; allocating a new one per input
// cost fresh pages (the allocator hands large blocks back to the system, the address
// sanitizer keeps freed ones in quarantine).
#pragma once

#include <memory>

#include "CodecContext.h"

inline CodecContext& FreshContext(CodecContext& context) {
  std::destroy_at(&context);
  return *std::construct_at(&context);
}

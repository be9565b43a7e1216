// The engine's constructor and its host fallback, alone in their file: a program that only
// holds a CaptureEngine (its options, say) links no more of the engine than this.
#include "CaptureEngine.h"

namespace {

// Stands in when no host was wired up (tools and fuzzers): failures go unreported.
class SilentHost final : public CaptureHost {
 public:
  void ReportFailure(CaptureText, APIRET) override {}
};

}  // namespace

CaptureEngine::CaptureEngine() = default;

CaptureHost& HostOf(CaptureEngine& engine) {
  static SilentHost silent;
  return engine.host != nullptr ? *engine.host : silent;
}

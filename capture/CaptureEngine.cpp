// The engine's constructor, alone in its file: a program that only holds a CaptureEngine (its
// options, say) links no more of the engine than this.
#include "CaptureEngine.h"

CaptureEngine::CaptureEngine() = default;

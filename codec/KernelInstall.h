// Inside the codec: each file that holds kernels installs its set's kernels into its own
// dispatch pointers. Only CodecKernels.cpp calls these, with a set the processor runs.
#pragma once

#include "CodecKernels.h"

void InstallYuyvKernels(KernelSet set);
void InstallDecoderOutputKernels(KernelSet set);
void InstallEncoderKernels(KernelSet set);

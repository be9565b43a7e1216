// The state of the viewer process that its three threads share, in static storage.
//
// Main thread: option scan, start-up, the message loop (both window procedures), shutdown.
// Obtain thread: the capture engine's producer. Supply thread: the ring's consumer, which
// converts frames, asks for repaints and carries out the menu commands.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "CaptureEngine.h"
#include "CodecContext.h"
#include "FrameRing.h"
#include "StringTable.h"

// Written once by the main thread before any other thread starts; read-only afterwards.
extern char windowTitle[MessageTextSize];

extern CaptureEngine captureEngine;
extern FrameRing frameRing;

// Set to 1 by the main thread when shutting down (before the window goes, so that a frame
// finished meanwhile ends the supply thread quietly); read by the supply thread.
extern std::atomic<std::uint8_t> supplyStopFlag;

// The pending menu command: 0 none, 1 snapshot, 2 test shot. Written by the GUI thread (a
// later command replaces an earlier one), taken by the supply thread with one atomic
// compare-and-exchange, so a command that arrives meanwhile is never lost.
inline constexpr std::uint8_t ShotNone = 0;
inline constexpr std::uint8_t ShotSnapshot = 1;
inline constexpr std::uint8_t ShotTestshot = 2;
extern std::atomic<std::uint8_t> ShotRequest;

// The run of the stream being shown, stamped on its frames as the ring's producerGeneration:
// the main thread sets it before it starts each obtain thread (liveFormatTag first, then the run
// with release); the obtain thread sets it to 0 when its stream has failed. The supply thread
// shows only frames of the live run, in its format, and watches only a live run.
extern std::atomic<ULONG> liveRun;
extern std::atomic<ULONG> liveFormatTag;

// MJPEG frames dropped for a layout the decoder does not take; supply thread (tests read it).
extern std::atomic<std::uint32_t> unsupportedFrames;

// The codec's state. Its colour set is written by the main thread before the supply thread
// starts; everything else only by the supply thread (conversions, decoder, encoder). The GUI
// thread reads its displayBitmap in the paint, under displayBitmapLock.
extern CodecContext codecContext;

// Held by the supply thread around each conversion into codecContext.displayBitmap and by the
// GUI thread around the copy to the window.
extern std::mutex displayBitmapLock;

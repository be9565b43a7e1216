// The viewer's string table and the text of its message boxes.
//
// The texts stand exactly as the window title and the boxes show them. A box text is composed in
// a MessageText buffer that belongs to the thread showing the box, so that one thread never
// overwrites the text of another thread's box.
#pragma once

#include <cstddef>

#include "Dos.h"

enum StringId : ULONG {
  IDS_TITLE = 0,             // window title and caption of every box
  IDS_NOT_FOUND = 1,         // no camera found
  IDS_OPEN_ERROR = 2,        // the camera could not be opened
  IDS_OBTAIN_ERROR = 3,      // the obtain thread failed
  IDS_SUPPLY_ERROR = 4,      // the supply thread failed
  IDS_FRAME_SIZE_ERROR = 5,  // the chosen endpoint has packet size 0
  IDS_FORMAT_ERROR = 6,      // a stream was chosen, but no 320 x 240 format this viewer shows
  IDS_LAYOUT_ERROR = 7,      // the camera's MJPEG frames have a layout the decoder does not take
  IDS_DESCRIPTOR_ERROR = 8,  // the camera's descriptor report cannot be read as one
  IDS_NO_PICTURE = 9,        // the stream gave no frame to show for 5 s; a reason follows:
  IDS_NO_WHOLE_FRAME = 10,   //   no frame came whole
  IDS_DAMAGED_FRAMES = 11,   //   the frames lost data on the way, or did not decode
  IDS_HEADER_LENGTH = 12,    //   the payloads have headers of another length
  IDS_NO_APP0 = 13,          //   the MJPEG frames lack their APP0 marker
  IDS_SIZES_OFFERED = 14,    // no frame of the size /s asked for; the sizes offered follow
  IDS_SIZE_NOT_SHOWN = 15,   // the frame chosen has a size this viewer does not show
};                           //   (the frame layout: IDS_LAYOUT_ERROR)

inline constexpr ULONG StringCount = 16;
inline constexpr ULONG MessageTextSize = 255;
inline constexpr ULONG CodePrefixSize = 11;  // "[XXXXXXXX] "

// Copies string `id` into buffer with at most limit - 1 characters and a terminating zero.
// Answers the number of characters copied; 0 for an unknown id or a limit of 0.
ULONG WinLoadString(ULONG id, ULONG limit, char* buffer);

// Writes "[", the eight upper-case hexadecimal digits of code, "]" and a blank: 11 bytes.
void WriteCodePrefix(ULONG code, char* buffer);

struct MessageText {
  char text[MessageTextSize];
};

// The text of an error box: the code prefix, then string `id` from byte 11 (limit 244).
void ComposeErrorText(MessageText& message, ULONG code, ULONG id);
// The text of a box without a prefix: string `id` from byte 0 (limit 255).
void ComposePlainText(MessageText& message, ULONG id);
// Two strings without a prefix, one a line: `first`, a line break, then `second` in what is left.
void ComposeTwoLines(MessageText& message, ULONG first, ULONG second);

// The bytes of the HTTP mode's responses, written into a connection's output (its head buffer,
// a body, a trailer), and the send of that output: one sendmsg of up to three pieces with
// MSG_NOSIGNAL, so a client that has gone cannot end the process with SIGPIPE.
//
// Threads: the network thread alone.
#pragma once

#include <string>

#include "HttpConnection.h"

namespace http {

// The status line and fields of a response; `fields` are the ones that differ per response,
// each ending in CR LF. The body and trailer are emptied, nothing is sent yet.
void WriteHead(Connection& c, int status, const char* reason, const char* fields);

// The page that shows the stream at the picture's size and links the snapshot.
std::string MakePage(ULONG width, ULONG height);
// The page, made by MakePage and kept as long as the connection sends it (its body only
// `withBody`).
void WritePage(Connection& c, const std::string& page, bool withBody);
// A snapshot: the picture whole, with its length and its capture time (X-Timestamp).
void WriteSnapshot(Connection& c, const PictureBuffer& picture);
// A snapshot's answer to HEAD: the length of a picture not yet taken is unknown, so it is left
// out.
void WriteSnapshotHeadOnly(Connection& c);
// The head of the stream; its parts follow.
void WriteStreamHead(Connection& c);
// One part of the stream: boundary, part head (with the capture time), the picture, CR LF.
void WriteStreamPart(Connection& c, const PictureBuffer& picture);
// The answer to a CORS preflight of an allowed origin: the methods and the request field
// allowed, for 10 minutes.
void WritePreflight(Connection& c);
// An error status with a short text body (unless !withBody); 401 asks for Basic credentials,
// 405 names the methods allowed, 429 and 503 ask to try again in a second.
void WriteError(Connection& c, int status, const char* reason, bool withBody);

// A response whose body is c.generated, of this content type, with `fields` (each ending in
// CR LF) besides.
void WriteGenerated(Connection& c, int status, const char* reason, const char* contentType,
                    bool withBody, const char* fields = "");

enum class Flushed { Done, Blocked, Failed };

// Sends what of the output is left, as far as the socket takes it without blocking.
Flushed Flush(Connection& c);

}  // namespace http

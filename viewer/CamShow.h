// The viewer's main thread: option scan, start-up, message loop and shutdown. Ends with 0 on
// every path.
#pragma once

int CamShowMain(int argc, char** argv);

// Socket activation: a service manager (systemd's lensbox.socket) that opened the listening
// socket itself hands it over as file descriptor 3, with LISTEN_PID set to this process's id
// and LISTEN_FDS to the number of descriptors passed. The administrator then chooses the
// address, the port and IPv6 in the socket unit, and the port stays open across restarts.
//
// Called once by the main thread before any other thread starts (it changes the environment).
#pragma once

// Returns the passed descriptor when the variables name this process and descriptor 3 is a
// listening TCP socket (IPv4 or IPv6); otherwise -1, and the program makes its own socket.
// Either way the variables are removed, so that no child takes them for its own, and a passed
// descriptor is marked close-on-exec. Descriptors passed beyond the first are not used.
int TakePassedListeningSocket();

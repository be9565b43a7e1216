// Socket activation: a service manager (systemd's lensbox.socket) that opened the listening
// sockets itself hands them over as file descriptors 3, 4, ..., with LISTEN_PID set to this
// process's id and LISTEN_FDS to the number of descriptors passed (one per ListenStream= line:
// the packaged unit passes 127.0.0.1 and ::1). The administrator then chooses the addresses,
// the port and IPv6 in the socket unit, and the port stays open across restarts.
//
// Called once by the main thread before any other thread starts (it changes the environment).
#pragma once

#include <cstddef>

// When the variables name this process: puts each passed descriptor that is a listening TCP
// socket (IPv4 or IPv6), in order, into `sockets`, at most `most` of them, marks it
// close-on-exec and returns how many it took; 0 otherwise, and the program makes its own
// socket. Either way the variables are removed, so that no child takes them for its own.
std::size_t TakePassedListeningSockets(int* sockets, std::size_t most);

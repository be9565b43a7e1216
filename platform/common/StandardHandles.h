// Standard input, output and error made valid before a program opens anything: a program
// started with one of them closed (`prog <&- >&-`, a careless service manager or script) would
// otherwise hand that number to the first descriptor it opens (a socket, an eventfd) and write
// its console lines into it.
//
// Call it first in main, on the only thread there is, before any descriptor is opened.
#pragma once

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed (read-only for 0, write-only
// for 1 and 2). False when one of them could not be opened; it then stays closed.
bool OpenMissingStandardHandles();

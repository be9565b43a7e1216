// lensbox's JFIF header: the comment reads "Tev's Lensbox".
#include "JfifHeader.h"

constinit const JfifHeader JfifHeaderTemplate = MakeJfifHeader(LensboxComment);

// camshow's JFIF header: the comment reads "Tev's CamShow".
#include "JfifHeader.h"

constinit const JfifHeader JfifHeaderTemplate = MakeJfifHeader(CamshowComment);

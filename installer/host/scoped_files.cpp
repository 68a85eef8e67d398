#include "installer/host/scoped_files.h"

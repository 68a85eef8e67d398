#include "installer/host/liveness.h"

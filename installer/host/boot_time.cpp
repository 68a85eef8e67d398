#include "installer/host/boot_time.h"

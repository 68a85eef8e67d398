#include "installer/host/app_config.h"

#include "installer/host/permissions.h"

#include "installer/host/page_assets.h"

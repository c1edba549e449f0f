#include "gfr_panel.h"

// The parameter panel of the GFR calculators.
#pragma once

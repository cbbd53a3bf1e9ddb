// The typed stages of the cube arithmetic with double operands.
#include "cubeMath_stage.hpp"

HSPEX_PAIRS_FROM(HSPEX_MATH_SPECIFIC, double)

// The typed stages of the cube arithmetic with float operands.
#include "cube_math_stage.hpp"

HSPEX_PAIRS_FROM(HSPEX_MATH_SPECIFIC, float)

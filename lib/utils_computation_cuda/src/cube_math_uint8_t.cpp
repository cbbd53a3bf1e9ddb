// The typed stages of the cube arithmetic with uint8_t operands.
#include "cube_math_stage.hpp"

HSPEX_PAIRS_FROM(HSPEX_MATH_SPECIFIC, uint8_t)

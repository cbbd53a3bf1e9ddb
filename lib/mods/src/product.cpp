#include "vexlar/mods/product.hpp"

namespace vexlar::mods {

IProduct::~IProduct() = default;

}  // namespace vexlar::mods

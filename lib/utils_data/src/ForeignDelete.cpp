/*
 * Frees objects through their own release(); the static form, usable as deleter, accepts null.
 */
#include "vexlar/data/ForeignDelete.h"

namespace vexlar::data {

void ForeignDelete::release() { delete this; }

void ForeignDelete::static_release(ForeignDelete* object) {
    if (object != nullptr) object->release();
}

}  // namespace vexlar::data

#pragma once
// The size of a typed array as kernels receive it.
#include "vexlar/data/IGenericData.h"
#include "vexlar/device/dim3.hpp"

#include <memory>

namespace vexlar::cuda::baltora {

// x columns, y rows, z channels, each cut to 32 bits: callers refuse larger arrays first.
inline device::dim3 dim3_from_generic_data(std::shared_ptr<vexlar::data::IGenericData const> const& array) {
    return device::dim3(static_cast<unsigned int>(array->getColumns()), static_cast<unsigned int>(array->getRows()),
                        static_cast<unsigned int>(array->getChannels()));
}

}  // namespace vexlar::cuda::baltora

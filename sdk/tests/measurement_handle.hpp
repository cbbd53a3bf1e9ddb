#pragma once
// A measurement in the C interface's store for the length of a test's scope.
#include "stores.hpp"

#include "vexlar/data/Measurement.h"

#include "hspex.h"

#include <memory>

namespace sdk_test {

// Owns a measurement handle: stores the measurement (or takes a handle a call wrote) and frees it at the end.
class measurement_handle {
public:
    explicit measurement_handle(std::shared_ptr<vexlar::data::Measurement> const& measurement)
        : id(vexlar::sdk::vault_add(vexlar::sdk::_mesuVault, measurement)) {}
    explicit measurement_handle(int id) : id(id) {}
    ~measurement_handle() { hspex_measurement_free(&id); }
    measurement_handle(measurement_handle const&) = delete;
    measurement_handle& operator=(measurement_handle const&) = delete;
    operator int() const { return id; }

private:
    int id;
};

}  // namespace sdk_test

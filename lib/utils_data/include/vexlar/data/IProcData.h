#pragma once
// An item that carries a cube.
#include <memory>

namespace vexlar::data {

class Cube;

class IProcData {
public:
    virtual ~IProcData() = default;
    // The held cube; null when there is none.
    virtual std::shared_ptr<Cube const> get_const_cube() const = 0;
};

}  // namespace vexlar::data

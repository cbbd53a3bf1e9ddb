#pragma once
// Base of objects released through their own `release` (arrays, items, product modules, devices), so that
// a shared_ptr made in one module frees its object with that object's code.

namespace vexlar::data {

class ForeignDelete {
public:
    virtual ~ForeignDelete() = default;
    virtual void release();

    // Deleter of every shared_ptr to such objects; null does nothing.
    static void static_release(ForeignDelete* object);
};

}  // namespace vexlar::data

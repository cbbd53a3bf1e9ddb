#pragma once
// The preprocessing that a calibration prescribes for the frames of every shot.

namespace pugi {
class xml_node;
}

namespace vexlar::computation::preprocessing {

// Built once from a calibration's `preprocessor` element and shared read-only afterwards.
class Preprocessor {
public:
    // The operations are not available yet: every element is refused with exception_not_implemented, so that
    // no calibration silently goes without the preprocessing it asks for.
    explicit Preprocessor(pugi::xml_node const& element);
};

}  // namespace vexlar::computation::preprocessing

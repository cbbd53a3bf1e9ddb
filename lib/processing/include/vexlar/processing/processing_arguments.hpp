#pragma once
// What a processing context processes with: the capture mode and whether processing may rewrite a
// measurement's calibration identity to the context's.
#include "vexlar/common/data_enums.hpp"

#include <memory>

namespace vexlar::processing {

// A value: copies are independent. Not safe to change from two threads at once.
class ProcessingArguments {
public:
    explicit ProcessingArguments(data::CaptureMode::CaptureMode mode = data::CaptureMode::Cube_Raw,
                                 bool allow_recalib = false);
    ProcessingArguments(ProcessingArguments const& other);
    ProcessingArguments& operator=(ProcessingArguments const& other);
    ~ProcessingArguments();

    data::CaptureMode::CaptureMode get_capture_mode() const;
    void set_capture_mode(data::CaptureMode::CaptureMode mode);
    bool get_allow_recalib() const;
    void set_allow_recalib(bool allow);

private:
    struct record;
    std::unique_ptr<record> values;
};

}  // namespace vexlar::processing

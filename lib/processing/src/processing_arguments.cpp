/*
 * Keeps the capture mode and the permission to recalibrate in a separately allocated record, and
 * gives each copy a record of its own, so that changing one object leaves its copies alone.
 */
#include "vexlar/processing/processing_arguments.hpp"

namespace vexlar::processing {

struct ProcessingArguments::record {
    data::CaptureMode::CaptureMode mode;
    bool allow_recalib;
};

ProcessingArguments::ProcessingArguments(data::CaptureMode::CaptureMode mode, bool allow_recalib)
    : values(std::make_unique<record>(record{mode, allow_recalib})) {}

ProcessingArguments::ProcessingArguments(ProcessingArguments const& other)
    : values(std::make_unique<record>(*other.values)) {}

ProcessingArguments& ProcessingArguments::operator=(ProcessingArguments const& other) {
    // The new record is complete before the old one is released, so a failed allocation leaves
    // this object unchanged.
    if (this != &other) values = std::make_unique<record>(*other.values);
    return *this;
}

// Defined here, where `record` is a complete type that can be deleted.
ProcessingArguments::~ProcessingArguments() = default;

data::CaptureMode::CaptureMode ProcessingArguments::get_capture_mode() const { return values->mode; }
void ProcessingArguments::set_capture_mode(data::CaptureMode::CaptureMode mode) { values->mode = mode; }
bool ProcessingArguments::get_allow_recalib() const { return values->allow_recalib; }
void ProcessingArguments::set_allow_recalib(bool allow) { values->allow_recalib = allow; }

}  // namespace vexlar::processing

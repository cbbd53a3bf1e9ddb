#pragma once
// The performance trace: one CSV row per measurement that carries a profiling record, "ID;<id>" and then
// ";<step>;<microseconds since the epoch>" for each step in the order the steps were taken. No header line.
#include "vexlar/data/IData.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vexlar::data {

// One trace file. It is created at the first row, as "./" + the setting "profiling_path" + the creation
// time in UTC ("%Y%m%d_%H%M%S") + ".csv", and stays open while the trace lives. An existing file is never
// truncated: when the name is taken (two traces in one second), "_2", "_3", ... goes before ".csv", so that
// every trace keeps a file of its own. A prefix that would leave the working directory (a root or a ".."
// component) is not used: the default prefix takes its place, with a warning. Safe from any number of
// threads: rows are written whole, one after another, and two callers never create two files.
class performance_trace {
public:
    performance_trace();
    ~performance_trace();
    performance_trace(performance_trace const&) = delete;
    performance_trace& operator=(performance_trace const&) = delete;

    struct pimpl;

private:
    friend void writeProfilingRecordsToDisk(std::map<std::string, std::vector<std::shared_ptr<IData const>>> const&,
                                            performance_trace&);
    std::unique_ptr<pimpl> impl;
};

// Appends the row of the profiling record of a measurement's data map (the first item under the profiling
// key) to `trace`. A map without the profiling key adds nothing. A file that cannot be created is logged as
// an error, no row is written, and the next row tries again under a new name; a write that fails is logged
// as a warning and the file is kept.
void writeProfilingRecordsToDisk(std::map<std::string, std::vector<std::shared_ptr<IData const>>> const& items,
                                 performance_trace& trace);

}  // namespace vexlar::data

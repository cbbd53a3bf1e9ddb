/*
 * Checks how run_with_cpu_fallback moves from its GPU callable to its CPU callable. When the GPU
 * callable throws, one entry is logged, with level and wording chosen by the exception type and
 * the gpu_work kind, and the CPU callable's result is returned. When it succeeds, neither the
 * naming callable nor the CPU callable runs. An exception from the CPU callable is passed on to
 * the caller.
 */
#include "vexlar/userplugin/gpu_fallback.hpp"

#include "vexlar/common/exceptions.hpp"

#include "hspex_test/capturing_sink.hpp"

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vexlar::userplugin {
namespace {

using common::level;
using hspex_test::capturing_sink;

struct gpu_fallback_case {
    gpu_work work;
    std::function<void()> failure;
    capturing_sink::entry logged;
};

TEST(gpu_fallback, logs_the_failure_once_by_its_kind_and_computes_on_the_cpu) {
    // An implementation error means that there is no GPU version, which is logged as info. The
    // other two exceptions, including one from outside the library's own types, count as failed
    // runs and are logged as warnings.
    auto const missing = [] { throw common::exception_implementation_error(translate("no device side"), 1); };
    auto const failed = [] { throw common::exception_cuda_general_failure(translate("CUDA API call error"), 1); };
    auto const foreign = [] { throw std::runtime_error("anything"); };
    gpu_fallback_case const cases[] = {
        {gpu_work::node,
         missing,
         {level::info, "Userplugin Operator '{R => A}' not implemented on GPU, using CPU fallback!", "hspex_libs"}},
        {gpu_work::node,
         failed,
         {level::warning, "Userplugin Operator '{R => A}' failed to run on GPU, using CPU fallback!", "hspex_libs"}},
        {gpu_work::node,
         foreign,
         {level::warning, "Userplugin Operator '{R => A}' failed to run on GPU, using CPU fallback!", "hspex_libs"}},
        {gpu_work::colormap,
         missing,
         {level::info, "Userplugin colormap '{R => A}' not implemented on GPU, using CPU fallback!", "hspex_libs"}},
        {gpu_work::colormap,
         failed,
         {level::warning, "Userplugin colormap '{R => A}' failed to run on GPU, using CPU fallback!", "hspex_libs"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.logged.text);
        hspex_test::scoped_capture capture;
        int const result = run_with_cpu_fallback(
            c.work,
            [&]() -> int {
                c.failure();
                // Not reached, since failure throws in each case. The value differs from the CPU
                // callable's 2, so the result tells which path produced it.
                return 1;
            },
            [] { return std::string("{R => A}"); }, [] { return 2; });
        EXPECT_EQ(result, 2);
        EXPECT_EQ(capture.entries(), std::vector<capturing_sink::entry>{c.logged});
    }
}

TEST(gpu_fallback, a_working_gpu_path_neither_logs_nor_names_nor_falls_back) {
    hspex_test::scoped_capture capture;
    bool named = false;
    bool fell_back = false;
    // The name is passed as a callable so that its text is built only when there is something to
    // log; the flag shows that it was not called.
    run_with_cpu_fallback(
        gpu_work::colormap, [] {}, [&] { return named = true, std::string("hot"); }, [&] { fell_back = true; });
    EXPECT_FALSE(named);
    EXPECT_FALSE(fell_back);
    EXPECT_TRUE(capture.entries().empty());
}

TEST(gpu_fallback, a_failing_cpu_path_reaches_the_caller) {
    // Used for both paths: the first throw starts the fallback, the second comes from the CPU
    // path, where nothing is left to fall back to.
    auto const fail = [] { throw common::exception_invalid_value(translate("invalid value exception"), 1); };
    EXPECT_THROW(run_with_cpu_fallback(
                     gpu_work::node, fail, [] { return std::string("x"); }, fail),
                 common::exception_invalid_value);
}

}  // namespace
}  // namespace vexlar::userplugin

/*
 * Checks the exception family and the helpers that raise its members. A table built by make_case
 * pairs each kind with its fixed text, a function that throws it and a function that tests its
 * base classes, and one loop runs the same checks over all rows. The remaining tests cover how
 * message and kind text combine, copies of exception_vector, checked integer casts, OpenCV type
 * codes and the refusal of the unspecialised string conversion.
 */
#include "vexlar/common/exceptions.hpp"

#include <functional>
#include <typeinfo>

#include <gtest/gtest.h>
#include <opencv2/core/hal/interface.h>

using namespace vexlar;
using namespace vexlar::common;

namespace {

// One table row. The concrete exception type is hidden behind the two functions, so kinds with
// unrelated types can share one vector and one test loop.
struct kind_case {
    char const* kind_text;
    // Leaves by throwing, so code placed after a call to it in the same try block would not run.
    std::function<void(message_t const&)> raise;
    std::function<bool(std::exception_ptr)> caught_by_bases;  // caught by every base kind it names
};

// Kind and Bases are known only here; the lambdas fix them at compile time. A new kind needs just
// one more row in the table, with the bases that callers may rely on in their catch clauses.
template <class Kind, class... Bases>
kind_case make_case(char const* text) {
    return {text, [](message_t const& m) { throw Kind(m, 1); },
            [](std::exception_ptr error) {
                bool all = true;
                // Each base gets its own rethrow and its own try block, because one try with
                // several handlers would stop at the first match and leave the other bases
                // unchecked. The lambda has no parameter to deduce Base from, so the fold below
                // names it explicitly for each type in the pack.
                auto try_base = [&]<class Base>() {
                    try {
                        std::rethrow_exception(error);
                    } catch (Base const&) {
                    } catch (...) {
                        // One base that fails to catch the error makes the whole row fail; the
                        // later bases are still tried.
                        all = false;
                    }
                };
                (try_base.template operator()<Bases>(), ...);
                return all;
            }};
}

// Where a kind sits below another kind, the row names that parent, as exception_file_not_found
// does with exception_filesystem, so a change of parent shows up here.
std::vector<kind_case> const kinds = {
    make_case<exception_implementation_error, exception_base>("implementation error exception"),
    make_case<exception_enum_not_handled, exception_implementation_error, exception_base>("enum not handled exception"),
    make_case<exception_enum_conversion_failure, exception_implementation_error>("enum conversion exception"),
    make_case<exception_invalid_argument, exception_base>("invalid argument exception"),
    make_case<exception_lock_error, exception_base>("lock error exception"),
    make_case<exception_lock_timeout, exception_base>("lock timeout exception"),
    make_case<exception_unhandled_error, exception_base>("unhandled exception"),
    make_case<exception_cast_error, exception_base>("cast exception"),
    make_case<exception_cast_error_dynamic, exception_cast_error>("dynamic cast exception"),
    make_case<exception_cast_error_overflow, exception_cast_error>("cast overflow exception"),
    make_case<exception_cast_error_underflow, exception_cast_error>("cast underflow exception"),
    make_case<exception_invalid_state, exception_base>("invalid state exception"),
    make_case<exception_invalid_value, exception_base>("invalid value exception"),
    make_case<exception_corrupted_data, exception_base>("corrupted data exception"),
    make_case<exception_corrupted_calibration, exception_base>("corrupted calibration"),
    make_case<exception_not_implemented, exception_base>("not implemented exception"),
    make_case<exception_filesystem, exception_base>("filesystem exception"),
    make_case<exception_file_not_found, exception_filesystem, exception_base>("file not found exception"),
    make_case<exception_cuda_general_failure, exception_base>("CUDA API call error"),
    make_case<exception_cuda_memory_failure, exception_base>("CUDA memory management error / not enough GPU memory"),
    make_case<exception_unspecified, exception_base>("unspecified exception"),
    make_case<exception_parse_error, exception_base>("parse error exception"),
    make_case<exception_incompatible_version, exception_base>("version incompatible"),
    make_case<exception_xml_error, exception_base>("xml error exception"),
    make_case<exception_hardware_malfunction, exception_base>("hardware malfunction exception"),
    make_case<exception_shared_lib, exception_base>("shared lib exception"),
    make_case<exception_environment_variable_not_found, exception_base>("environment variable not found exception"),
    make_case<plugin_exception, exception_base, std::exception>("plug-in/mod exception"),
};

}  // namespace

TEST(Exceptions, EveryKindHasItsTextsAndBases) {
    for (auto const& kind : kinds) {
        SCOPED_TRACE(kind.kind_text);
        // Keeps the exception alive after the catch block ends, so that it can be rethrown once
        // per base. It stays null if nothing was thrown, which the ASSERT below turns into a
        // failure.
        std::exception_ptr raised;
        try {
            kind.raise(translate("x"));
        } catch (exception_base const& error) {
            raised = std::current_exception();
            EXPECT_STREQ(error.what(), kind.kind_text);
            EXPECT_EQ(get_msgid(error.what_localized()), kind.kind_text);
            // The kind text and the message are joined by a colon and a space, for example "cast
            // exception: x".
            EXPECT_EQ(error.pretty(), std::string(kind.kind_text) + ": x");
            EXPECT_EQ(error.code, 1u);
        }
        ASSERT_TRUE(raised);
        EXPECT_TRUE(kind.caught_by_bases(raised));
    }
}

TEST(Exceptions, PlainTextConstructorLeavesWhatEmpty) {
    // A std::string in place of a translatable message selects another constructor, which leaves
    // what() empty. pretty() then joins an empty kind text with the message and gives ": x", while
    // what_localized() still knows the kind.
    exception_file_not_found const error(std::string("x"), 1);
    EXPECT_EQ(get_msgid(error.message), "x");
    EXPECT_STREQ(error.what(), "");
    EXPECT_EQ(error.pretty(), ": x");
    EXPECT_EQ(get_msgid(error.what_localized()), "file not found exception");
    // The parent level's kind text is still filled.
    EXPECT_EQ(static_cast<exception_filesystem const&>(error).what_text, "filesystem exception");
}

TEST(Exceptions, EmptyMessageGivesKindTextAlone) {
    exception_invalid_state const error(translate(""), 1);
    // With no message the separator is dropped too, so the text does not end in ": ".
    EXPECT_EQ(error.pretty(), "invalid state exception");
}

TEST(Exceptions, VectorKeepsItsInnerErrors) {
    std::vector<std::exception_ptr> inner{std::make_exception_ptr(exception_invalid_value(translate("a"), 1)),
                                          std::make_exception_ptr(std::runtime_error("b"))};
    exception_vector const errors(inner, 1);
    exception_vector const copy = errors;
    // The plain text is spelled with an underscore and the localised one with a space; the
    // localised text also serves as the message.
    EXPECT_STREQ(errors.what(), "exception_vector");
    EXPECT_EQ(get_msgid(errors.what_localized()), "exception vector");
    EXPECT_EQ(get_msgid(errors.message), "exception vector");
    ASSERT_EQ(copy.exceptions.size(), 2u);
    // Two exception_ptr compare equal only if they refer to the same exception object, so this
    // shows that copying the vector shares the inner errors instead of cloning them.
    EXPECT_EQ(copy.exceptions[0], inner[0]);
}

TEST(Exceptions, SecureCastThrowingNarrowsOrRaisesWithCallersMessage) {
    // The extra parentheses keep the preprocessor from splitting the macro argument at the commas
    // of the template argument list.
    EXPECT_EQ((secure_cast_throwing<unsigned int, unsigned long, unsigned int>(0ul, translate("m"))), 0u);
    // 4294967295 is 2^32 - 1, the largest value of a 32-bit unsigned int, so it still passes. The
    // next value, 4294967296, has to raise the overflow error below.
    EXPECT_EQ((secure_cast_throwing<unsigned int, unsigned long, unsigned int>(4294967295ul, translate("m"))),
              4294967295u);
    try {
        secure_cast_throwing<unsigned int, unsigned long long, unsigned int>(4294967296ull, translate("B7Q"));
        FAIL() << "no exception";
    } catch (exception_cast_error_overflow const& error) {
        EXPECT_EQ(get_msgid(error.message), "B7Q");
        EXPECT_EQ(error.code, 1u);
    }
    // A negative source value lies below the range of the unsigned target, so it is an underflow
    // and not an overflow.
    EXPECT_THROW((secure_cast_throwing<unsigned int, long, unsigned int>(-1l, translate("m"))),
                 exception_cast_error_underflow);
}

TEST(Exceptions, MatDatatypeFollowsOpenCv) {
    // An OpenCV type code is depth + (channels - 1) * 8. Unsigned short has depth 2, so three
    // channels give 2 + 2 * 8 = 18; float has depth 5, so one channel gives 5.
    EXPECT_EQ(get_mat_datatype<unsigned short>(3), 18);
    EXPECT_EQ(get_mat_datatype<float>(1), 5);
    // 511 is the highest channel count accepted here; 0 and 512 are both refused below.
    EXPECT_EQ(get_mat_datatype<unsigned char>(511), CV_MAKETYPE(CV_8U, 511));
    // The const is ignored, and unsigned int shares the signed 32-bit depth, so the sign is not
    // kept in the type code.
    EXPECT_EQ(get_mat_datatype<unsigned int const>(2), CV_32SC2);
    EXPECT_THROW(get_mat_datatype<float>(0), exception_invalid_argument);
    EXPECT_THROW(get_mat_datatype<float>(512), exception_invalid_argument);
    // Here the channel count is valid and the element type is what gets refused, with the same
    // exception as a bad count.
    EXPECT_THROW(get_mat_datatype<long>(1), exception_invalid_argument);
    EXPECT_THROW(get_mat_datatype<unsigned long const>(1), exception_invalid_argument);
}

TEST(Exceptions, StringToOptionalPrimaryTemplateRefuses) {
    try {
        // No specialisation exists for unsigned char, so the call reaches the general template,
        // which throws whatever the text is, even for a valid number such as "5".
        zzz_impl_string_to::string_to_optional<unsigned char>("5");
        FAIL() << "no exception";
    } catch (exception_implementation_error const& error) {
        EXPECT_EQ(get_msgid(error.message), "No implementation for this type");
        EXPECT_STREQ(error.what(), "");
    }
}

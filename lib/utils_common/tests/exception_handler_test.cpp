/*
 * Throws errors of several kinds and passes each to exception_handler or log_exception from inside
 * a catch block, then compares what was logged with the expected sequence. The handler takes no
 * exception argument, so it has to be called while an exception is being handled. A
 * scoped_capture, created before the throw, collects the entries that the expectations read
 * afterwards. The flag given to exception_handler decides between returning a code and passing the
 * error on, whereas log_exception rethrows in both of its tests.
 */
#include "vexlar/common/exception_handler.hpp"
#include "vexlar/common/exceptions.hpp"

#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/fresh_process.hpp"

#include <gtest/gtest.h>

using namespace vexlar;
using namespace vexlar::common;
using hspex_test::scoped_capture;
using entry = hspex_test::capturing_sink::entry;

TEST(ExceptionHandler, FamilyMemberLogsCallersMessageThenItsOwn) {
    scoped_capture capture;
    unsigned int code = 0;
    try {
        throw exception_invalid_state(translate("the state"), 1);
    } catch (...) {
        code = exception_handler(translate("caller"), level::error, false, "hspex_libs");
    }
    EXPECT_EQ(code, 1u);
    // The order matters: the caller's context comes first, then the error's own message, both with
    // the level and channel given to the handler.
    EXPECT_EQ(capture.entries(),
              (std::vector<entry>{{level::error, "caller", "hspex_libs"}, {level::error, "the state", "hspex_libs"}}));
}

TEST(ExceptionHandler, RethrowPassesTheSameObjectOn) {
    scoped_capture capture;
    exception_corrupted_data const original(translate("bad"), 1);
    try {
        try {
            // Throwing a named object copies it, so the inner handler deals with that copy and the
            // outer one sees what was passed on.
            throw original;
        } catch (...) {
            exception_handler(translate("caller"), level::warning, true, "hspex_libs");
        }
        // Reached only if the handler returns although it was asked to rethrow.
        FAIL() << "not rethrown";
    } catch (exception_corrupted_data const& error) {
        EXPECT_EQ(get_msgid(error.message), "bad");
    }
    EXPECT_EQ(capture.texts(), (std::vector<std::string>{"caller", "bad"}));
}

TEST(ExceptionHandler, VectorLogsEachInnerError) {
    scoped_capture capture;
    exception_vector const errors({std::make_exception_ptr(exception_invalid_value(translate("one"), 1)),
                                   std::make_exception_ptr(std::runtime_error("two")),
                                   std::make_exception_ptr(exception_vector(
                                       {std::make_exception_ptr(exception_parse_error(translate("three"), 1))}, 1))},
                                  1);
    try {
        throw errors;
    } catch (...) {
        EXPECT_EQ(exception_handler(translate("caller"), level::error, false, "hspex_libs"), 1u);
    }
    // Each element is handled with "inner exception" as its caller message: "one" gives two lines,
    // the runtime_error three, and the nested vector goes one level deeper to give two for
    // "three", seven in all. The vector adds no line of its own, and the text "caller" does not
    // appear.
    EXPECT_EQ(capture.texts(),
              (std::vector<std::string>{"inner exception", "one", "std::exception details: two", "inner exception",
                                        "Caught std::exception.", "inner exception", "three"}));

    // Asked to rethrow, the vector goes on to the caller.
    EXPECT_THROW(
        {
            try {
                throw exception_vector({}, 1);
            } catch (...) {
                exception_handler(translate("caller"), level::error, true, "hspex_libs");
            }
        },
        exception_vector);
}

TEST(ExceptionHandler, ForeignExceptions) {
    scoped_capture capture;
    try {
        throw std::runtime_error("boom");
    } catch (...) {
        EXPECT_EQ(exception_handler("caller", level::error, false), 1u);
    }
    try {
        // An int does not derive from std::exception, so there are no details to log and the
        // caller's text is followed by the line for unknown errors.
        throw 42;
    } catch (...) {
        EXPECT_EQ(exception_handler("caller", level::error, false), 1u);
    }
    EXPECT_EQ(capture.texts(),
              (std::vector<std::string>{"std::exception details: boom", "caller", "Caught std::exception.", "caller",
                                        "Exception handler received unknown or unexpected exception."}));
    EXPECT_EQ(capture.entries()[0].channel, "");  // the details are a plain text
}

TEST(ExceptionHandler, LogExceptionRethrowsEvenWhenErrorsAreNotLogged) {
    // Log gates keep their first decision for the whole process, so the fatal level has to be set
    // before anything is logged.
    HSPEX_IN_FRESH_PROCESS({
        set_global_loglevel(level::fatal);
        scoped_capture capture;
        EXPECT_THROW(
            {
                try {
                    throw exception_invalid_value(translate("v"), 1);
                } catch (...) {
                    log_exception(translate("caller"), "hspex_libs");
                }
            },
            exception_invalid_value);
        EXPECT_TRUE(capture.texts().empty());
    });
}

TEST(ExceptionHandler, LogExceptionTextLogsAtDebugAndRethrows) {
    scoped_capture capture;
    EXPECT_THROW(
        {
            try {
                throw exception_invalid_value(translate("v"), 1);
            } catch (...) {
                log_exception("caller");
            }
        },
        exception_invalid_value);
    // Without a level or channel argument, the plain text form uses debug and "hspex_libs" for
    // both lines.
    EXPECT_EQ(capture.entries(),
              (std::vector<entry>{{level::debug, "caller", "hspex_libs"}, {level::debug, "v", "hspex_libs"}}));
}

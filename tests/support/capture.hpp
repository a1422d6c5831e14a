// Running in-process handlers with their standard output and error captured.
// Capture always ends before the call returns or its exception passes on, so
// a failing call never leaves gtest's capture open for the next test.
#pragma once

#include "support/errors.hpp"
#include "util/error.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ovik::test {

// What `f` printed on stdout (stderr is left alone); what it throws passes on.
template <typename F>
std::string output_of(F&& f)
{
    ::testing::internal::CaptureStdout();
    try {
        f();
    } catch (...) {
        ::testing::internal::GetCapturedStdout();
        throw;
    }
    return ::testing::internal::GetCapturedStdout();
}

// The message chain of the Error `f` throws, its stdout discarded; a test
// failure (and an empty chain) when it throws nothing.
template <typename F>
std::vector<std::string> error_of(F&& f)
{
    return error_chain([&] { output_of(f); });
}

struct Captured {
    std::string out, err;
    std::optional<Error> thrown;  // the Error the call threw, if any

    // Its message chain, empty when nothing was thrown.
    std::vector<std::string> error() const { return thrown ? thrown->chain() : std::vector<std::string>{}; }
    // Passes the thrown Error on, for helpers that only add the capture.
    void rethrow() const
    {
        if (thrown) throw *thrown;
    }
};

// Stdout and stderr of `f` and the Error it threw; other exceptions pass on.
template <typename F>
Captured capture_output(F&& f)
{
    Captured c;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    try {
        f();
    } catch (const Error& e) {
        c.thrown = e;
    } catch (...) {
        ::testing::internal::GetCapturedStdout();
        ::testing::internal::GetCapturedStderr();
        throw;
    }
    c.out = ::testing::internal::GetCapturedStdout();
    c.err = ::testing::internal::GetCapturedStderr();
    return c;
}

}  // namespace ovik::test

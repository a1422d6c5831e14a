// Checking what a failing call reports: the ovik::Error it throws.
#pragma once

#include "util/error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ovik::test {

// The Error `f` throws; a test failure (and an Error "<no error>") when it
// throws nothing.
template <typename F>
Error thrown_error(F&& f)
{
    try {
        f();
    } catch (const Error& e) {
        return e;
    }
    ADD_FAILURE() << "no error thrown";
    return Error("<no error>");
}

// The chain of the Error `f` throws, outermost message first; a test failure
// (and an empty chain) when it throws nothing.
template <typename F>
std::vector<std::string> error_chain(F&& f)
{
    try {
        f();
    } catch (const Error& e) {
        return e.chain();
    }
    ADD_FAILURE() << "no error thrown";
    return {};
}

// The outermost message of the Error `f` throws.
template <typename F>
std::string error_message(F&& f)
{
    return thrown_error(std::forward<F>(f)).message();
}

}  // namespace ovik::test

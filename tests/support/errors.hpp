// Checking what a failing call reports: the message chain of the ovik::Error it throws.
#pragma once

#include "util/error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ovik::test {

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

}  // namespace ovik::test

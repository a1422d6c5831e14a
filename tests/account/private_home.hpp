// In-process tests of account commands: HOME points at a fresh folder and
// CODEX_HOME is unset for the duration of each test; stdout can be captured.
#pragma once

#include "support/e2e.hpp"
#include "util/crypto.hpp"
#include "util/error.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ovik::test {

// Runs `f` and returns what it printed on stdout.
inline std::string output_of(const std::function<void()>& f)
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

// The message chain of the error `f` throws (outermost first); stdout is discarded.
inline std::vector<std::string> error_of(const std::function<void()>& f)
{
    try {
        output_of(f);
    } catch (const Error& e) {
        return e.chain();
    }
    ADD_FAILURE() << "no error thrown";
    return {};
}

class PrivateHome : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_home_ = get("HOME");
        saved_codex_home_ = get("CODEX_HOME");
        setenv("HOME", dir_.path().c_str(), 1);
        unsetenv("CODEX_HOME");
    }
    void TearDown() override
    {
        restore("HOME", saved_home_);
        restore("CODEX_HOME", saved_codex_home_);
    }

    const std::filesystem::path& home() const { return dir_.path(); }
    std::filesystem::path codex() const { return dir_.path() / ".codex"; }

private:
    static std::optional<std::string> get(const char* name)
    {
        const char* v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    }
    static void restore(const char* name, const std::optional<std::string>& v)
    {
        if (v) setenv(name, v->c_str(), 1);
        else unsetenv(name);
    }

    TempDir dir_;
    std::optional<std::string> saved_home_, saved_codex_home_;
};

// An unsigned JWT carrying `claims_json` as its payload.
inline std::string fake_jwt(const std::string& claims_json)
{
    return "eyJhbGciOiJub25lIn0." + crypto::base64url_encode(claims_json) + ".sig";
}

}  // namespace ovik::test

// In-process tests that read or write the user's files: an environment
// variable changed for one scope, and a fixture whose HOME is a fresh folder
// with CODEX_HOME unset. Both restore the environment afterwards.
#pragma once

#include "platform/context.hpp"
#include "support/e2e.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace ovik::test {

// Sets (or with nothing, removes) one environment variable and restores the
// earlier value (or its absence) when the object goes.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name)
    {
        if (const char* v = std::getenv(name)) saved_ = v;
        set(value);
    }
    ~ScopedEnv() { set(saved_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void set(const std::optional<std::string>& v)
    {
        if (v) setenv(name_, v->c_str(), 1);
        else unsetenv(name_);
    }
    const char* name_;
    std::optional<std::string> saved_;
};

// HOME is a fresh temp folder and CODEX_HOME unset for the life of the test,
// so the default Codex home is "<home>/.codex" (not created here).
class PrivateHome : public ::testing::Test {
protected:
    const std::filesystem::path& home() const { return dir_.path(); }
    std::filesystem::path codex() const { return dir_.path() / ".codex"; }
    // The context a command run in this home gets.
    platform::Context context() const { return {codex()}; }

private:
    TempDir dir_;
    ScopedEnv home_{"HOME", dir_.path().string()};
    ScopedEnv codex_home_{"CODEX_HOME", std::nullopt};
};

}  // namespace ovik::test

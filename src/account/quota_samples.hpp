// The quota history: every successful fetch of an account's quota leaves one
// sample (time, used percentage, length and reset time of each window) in a
// SQLite file next to ovik.toml, owner-only. Writing is best effort: one short
// transaction after the store is saved, never under the store lock, and a
// failure is one notice on standard error, never the command's. Samples older
// than 90 days are dropped; a corrupt file is set aside and a new one started.
#pragma once

#include "provider/quota.hpp"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ovik::account {

struct WindowSample {
    int32_t used_percent = 0;
    int64_t window_seconds = 0;
    std::optional<int64_t> reset_at;
    bool operator==(const WindowSample&) const = default;
};

struct QuotaSample {
    std::string account_id;
    int64_t taken_at = 0;
    std::optional<WindowSample> five_hour, week;  // none: the reply had no such window
    bool operator==(const QuotaSample&) const = default;
};

inline constexpr int64_t kHistoryKeepSeconds = 90 * 86400;

// "<store home>/ovik-quota-history.sqlite".
std::filesystem::path history_path(const std::filesystem::path& store_home);

// The sample of one fetched result.
QuotaSample sample_of(const std::string& account_id, const Quota& quota, int64_t taken_at);

// Adds the samples and drops those older than kHistoryKeepSeconds before `now`.
// Never throws: a failure prints one notice on `err`.
void record_quota_samples(const std::filesystem::path& store_home, const std::vector<QuotaSample>& samples, int64_t now,
                          FILE* err);

// The samples taken at `since` or later, by account then time; none without a
// history file. Throws when the file cannot be read (a corrupt one is set
// aside first, with a notice on `err`).
std::vector<QuotaSample> read_quota_samples(const std::filesystem::path& store_home, int64_t since, FILE* err);

}  // namespace ovik::account

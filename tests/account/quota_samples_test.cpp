/*
 * Tests the quota history. sample_of turns a Quota into a per-account sample of used percentages,
 * and record_quota_samples adds samples to a file under the home folder, dropping old ones.
 * read_quota_samples returns the samples from a given time on. Problems with the file are written
 * as notices to the given stream, which Notices captures, and are not thrown.
 */
#include "account/quota_samples.hpp"

#include "support/e2e.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace fs = std::filesystem;
using namespace ovik;
using namespace ovik::account;
using ovik::test::TempDir;

namespace {

constexpr int64_t kT0 = 1'800'000'000;

// A 5-hour window with 10 used and a reset 10 minutes after the sample, plus a weekly window with
// the given use and no reset time.
QuotaSample sample(const std::string& id, int64_t at, int32_t week_used)
{
    return {id, at, WindowSample{10, 18000, at + 600}, WindowSample{week_used, 604800, std::nullopt}};
}

// What a command's notices would show.
struct Notices {
    // std::tmpfile gives a stream that notices can be written to and then read back.
    FILE* file = std::tmpfile();
    ~Notices() { std::fclose(file); }
    std::string text() const
    {
        std::string out;
        std::rewind(file);
        for (int c; (c = std::fgetc(file)) != EOF;) out += static_cast<char>(c);
        return out;
    }
};

}  // namespace

TEST(QuotaSamples, WrittenReadBackAndOldOnesDropped)
{
    TempDir home;
    Notices err;
    EXPECT_EQ(read_quota_samples(home.path(), 0, err.file), std::vector<QuotaSample>{});  // no file yet

    Quota q;
    q.primary_remaining_percent = 70;
    q.primary_reset_time = kT0 + 100;
    q.secondary_remaining_percent = 45;
    q.secondary_window_seconds = std::nullopt;  // the reply had no weekly window
    QuotaSample first = sample_of("b", q, kT0);
    // Remaining 70 is stored as 30 used. With no secondary window length the weekly part is
    // dropped, though 45 remains.
    EXPECT_EQ(first, (QuotaSample{"b", kT0, WindowSample{30, 18000, kT0 + 100}, std::nullopt}));

    record_quota_samples(home.path(), {first, sample("a", kT0 + 60, 20)}, kT0 + 60, err.file);
    EXPECT_EQ(test::file_mode(history_path(home.path())), 0600u);
    // 91 days later the first two are past keeping; a sample of the same account and time replaces the old one.
    const int64_t later = kT0 + 91 * 86400;
    record_quota_samples(home.path(), {sample("a", later, 5), sample("a", later, 6)}, later, err.file);
    // Recording at later dropped both samples taken 91 days earlier. Of the two samples with the
    // same account and time, the last one written (6) is kept.
    EXPECT_EQ(read_quota_samples(home.path(), 0, err.file), std::vector<QuotaSample>{sample("a", later, 6)});
    // The second argument is a lower time bound: later + 1 excludes the only sample.
    EXPECT_EQ(read_quota_samples(home.path(), later + 1, err.file), std::vector<QuotaSample>{});
    EXPECT_EQ(err.text(), "");
}

TEST(QuotaSamples, ACorruptFileIsSetAsideAndANewOneStarted)
{
    TempDir home;
    Notices err;
    fs::path path = history_path(home.path());
    test::write_text(path, std::string(4096, 'x'));

    record_quota_samples(home.path(), {sample("a", kT0, 1)}, kT0, err.file);
    EXPECT_NE(err.text().find("配额历史文件已损坏，已移到 "), std::string::npos) << err.text();
    // The new sample starts a fresh file, and exactly one set-aside copy keeps the original 4096
    // bytes.
    EXPECT_EQ(read_quota_samples(home.path(), 0, err.file), std::vector<QuotaSample>{sample("a", kT0, 1)});
    size_t aside = 0;
    for (const auto& entry : fs::directory_iterator(home.path()))
        if (entry.path().filename().string().starts_with("ovik-quota-history.sqlite.corrupt-")) {
            ++aside;
            EXPECT_EQ(test::read_text(entry.path()), std::string(4096, 'x'));
        }
    EXPECT_EQ(aside, 1u);
}

// A history that cannot be written costs one notice, never the command.
TEST(QuotaSamples, AnUnwritableHistoryIsOneNotice)
{
    TempDir home;
    Notices err;
    fs::create_directory(history_path(home.path()));  // a folder where the file belongs
    // A folder at the file's path makes writing fail; the call still returns normally and leaves a
    // single-line notice.
    EXPECT_NO_THROW(record_quota_samples(home.path(), {sample("a", kT0, 1)}, kT0, err.file));
    std::string notice = err.text();
    EXPECT_TRUE(notice.starts_with("提示: 配额历史未能写入 (")) << notice;
    EXPECT_EQ(std::count(notice.begin(), notice.end(), '\n'), 1) << notice;
}

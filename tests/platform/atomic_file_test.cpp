#include "platform/atomic_file.hpp"

#include "support/e2e.hpp"
#include "support/errors.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <regex>
#include <thread>

namespace fs = std::filesystem;
using ovik::Error;
using ovik::test::error_chain;
using ovik::test::file_mode;
using ovik::test::read_text;
using ovik::test::TempDir;
using ovik::test::write_text;

namespace {

std::vector<std::string> names_in(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST(AtomicWrite, CreatesMissingFoldersAndLeavesNoTemporaryFile)
{
    TempDir t;
    fs::path target = t.path() / "a" / "b" / "auth.json";
    ovik::platform::write_atomic(target, "{}\n");
    EXPECT_EQ(read_text(target), "{}\n");
    ovik::platform::write_atomic(target, "second");
    EXPECT_EQ(read_text(target), "second");
    EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"auth.json"});
}

TEST(AtomicWrite, ModesOfSecretAndOrdinaryFiles)
{
    TempDir t;
    fs::path secret = t.path() / "ovik.toml";
    write_text(secret, "old");
    ::chmod(secret.c_str(), 0644);
    ovik::platform::write_atomic(secret, "new", ovik::platform::FileMode::OwnerOnly);
    EXPECT_EQ(file_mode(secret), 0600u);

    // An ordinary file keeps the mode the user gave it.
    fs::path config = t.path() / "config.toml";
    write_text(config, "old");
    ::chmod(config.c_str(), 0640);
    ovik::platform::write_atomic(config, "new");
    EXPECT_EQ(file_mode(config), 0640u);
    EXPECT_EQ(read_text(config), "new");
}

TEST(AtomicWrite, FailuresNameTheStepAndKeepThePreviousFile)
{
    TempDir t;
    write_text(t.path() / "file", "x");
    auto chain = error_chain([&] { ovik::platform::write_atomic(t.path() / "file" / "sub" / "x.json", "{}"); });
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0], "创建目录失败: " + (t.path() / "file" / "sub").string());

    // A rename that cannot replace the target (a folder that is not empty).
    fs::path target = t.path() / "busy";
    write_text(target / "inside", "keep");
    chain = error_chain([&] { ovik::platform::write_atomic(target, "new"); });
    ASSERT_EQ(chain.size(), 2u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(chain[0], m, std::regex("替换目标文件失败: tmp=(.*), target=(.*)"))) << chain[0];
    EXPECT_EQ(m[2].str(), target.string());
    EXPECT_EQ(fs::path(m[1].str()).parent_path(), t.path());
    EXPECT_EQ(read_text(target / "inside"), "keep");
    EXPECT_EQ(names_in(t.path()), (std::vector<std::string>{"busy", "file"}));
}

TEST(AtomicWrite, AFailedWriteInTheMiddleLeavesThePreviousFile)
{
    TempDir t;
    fs::path target = t.path() / "ovik.toml";
    write_text(target, "previous");
    // Let the file system refuse everything past 16 bytes, even for root.
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = 16;
    ::setrlimit(RLIMIT_FSIZE, &small);
    auto chain = error_chain(
        [&] { ovik::platform::write_atomic(target, std::string(4096, 'x'), ovik::platform::FileMode::OwnerOnly); });
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);

    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0].rfind("写入临时文件失败: " + (t.path() / ".ovik.toml.").string(), 0), 0u) << chain[0];
    EXPECT_EQ(chain[1], "File too large");
    EXPECT_EQ(read_text(target), "previous");
    EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"ovik.toml"});
}

TEST(AtomicWrite, ConcurrentWritersNeverMixTheirContent)
{
    TempDir t;
    fs::path target = t.path() / "state.toml";
    const std::string a(64 * 1024, 'a');
    const std::string b(64 * 1024, 'b');
    std::atomic<int> failures{0};
    auto writer = [&](const std::string& content) {
        try {
            for (int i = 0; i < 25; ++i) ovik::platform::write_atomic(target, content);
        } catch (const Error&) {
            ++failures;
        }
    };
    std::thread ta(writer, a);
    std::thread tb(writer, b);
    for (int i = 0; i < 200; ++i) {
        std::error_code ec;
        if (!fs::exists(target, ec)) continue;
        std::string seen = read_text(target);
        ASSERT_TRUE(seen == a || seen == b) << "mixed content of " << seen.size() << " bytes";
    }
    ta.join();
    tb.join();
    EXPECT_EQ(failures, 0);
    std::string last = read_text(target);
    EXPECT_TRUE(last == a || last == b);
    EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"state.toml"});
}

TEST(AtomicWrite, ALinkStaysALinkAndItsTargetIsReplaced)
{
    TempDir t;
    fs::create_directories(t.path() / "dotfiles");
    fs::create_directories(t.path() / "home");
    fs::path real = t.path() / "dotfiles" / "config.toml";
    write_text(real, "old");
    fs::permissions(real, fs::perms(0640), fs::perm_options::replace);
    fs::path link = t.path() / "home" / "config.toml";
    fs::create_symlink("../dotfiles/config.toml", link);
    fs::path chain = t.path() / "home" / "chain.toml";
    fs::create_symlink("config.toml", chain);

    ovik::platform::write_atomic(link, "new");
    ovik::platform::write_atomic(chain, "newer");
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), "../dotfiles/config.toml");
    EXPECT_EQ(read_text(real), "newer");
    EXPECT_EQ(file_mode(real), 0640u);
    ovik::platform::write_atomic(link, "secret", ovik::platform::FileMode::OwnerOnly);
    EXPECT_EQ(file_mode(real), 0600u);
    // The temporary file lived beside the target, never beside the link.
    EXPECT_EQ(names_in(t.path() / "dotfiles"), std::vector<std::string>{"config.toml"});
    EXPECT_EQ(names_in(t.path() / "home"), (std::vector<std::string>{"chain.toml", "config.toml"}));
}

TEST(AtomicWrite, LinksThatLeadNowhereAreRefusedAndKept)
{
    TempDir t;
    ASSERT_EQ(::mkfifo((t.path() / "fifo").c_str(), 0600), 0);
    fs::create_directories(t.path() / "dir");
    struct Case {
        const char* name;
        const char* link_to;
        std::string error;
    };
    const Case cases[] = {
        {"dangling", "missing.toml", "No such file or directory"},
        {"loop", "link-loop", "Too many levels of symbolic links"},
        {"fifo", "fifo", "符号链接指向的不是普通文件"},
        {"folder", "dir", "符号链接指向的不是普通文件"},
    };
    for (const Case& c : cases) {
        fs::path link = t.path() / (std::string("link-") + c.name);
        fs::create_symlink(c.link_to, link);
        auto before = names_in(t.path());
        auto chain = error_chain([&] { ovik::platform::write_atomic(link, "x"); });
        std::string all;
        for (const auto& m : chain) all += m + "\n";
        EXPECT_NE(all.find(c.error), std::string::npos) << c.name << ": " << all;
        EXPECT_NE(all.find(link.string()), std::string::npos) << c.name << ": " << all;
        EXPECT_TRUE(fs::is_symlink(link)) << c.name;
        EXPECT_EQ(fs::read_symlink(link), c.link_to) << c.name;
        EXPECT_EQ(names_in(t.path()), before) << c.name;
        EXPECT_EQ(names_in(t.path() / "dir"), std::vector<std::string>{}) << c.name;
    }
}

TEST(AtomicWrite, ASaveRemovesItsOwnStaleTemporaryFiles)
{
    TempDir t;
    fs::path target = t.path() / "auth.json";
    auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(2);
    struct Case {
        std::string name;
        bool old;
        bool removed;
    };
    const Case cases[] = {
        {".auth.json.0123456789ab.tmp", true, true},  // a crash two hours ago
        {".auth.json.ba9876543210.tmp", false, false},  // perhaps a writer at work now
        {".config.toml.0123456789ab.tmp", true, false},  // another target's
        {".auth.json.0123456789xy.tmp", true, false},  // not a name this program makes
        {".auth.json.0123456789ab.tmp.keep", true, false}, {"auth.json.0123456789ab.tmp", true, false},
    };
    for (const Case& c : cases) {
        write_text(t.path() / c.name, "secret");
        if (c.old) fs::last_write_time(t.path() / c.name, old_time);
    }
    ovik::platform::write_atomic(target, "{}", ovik::platform::FileMode::OwnerOnly);
    EXPECT_EQ(read_text(target), "{}");
    for (const Case& c : cases) EXPECT_EQ(fs::exists(t.path() / c.name), !c.removed) << c.name;
}

// A crash during a backup copy leaves the copy's temporary file in the backup
// folder under a name no later save shares: the next backup removes it once
// it is an hour old, whatever its label.
TEST(Backup, ABackupRemovesStaleTemporaryCopies)
{
    TempDir t;
    fs::path source = t.path() / "auth.json";
    write_text(source, "secret");
    fs::path dir = t.path() / "ovik-backups";
    fs::create_directories(dir);
    auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(2);
    struct Case {
        std::string name;
        bool old;
        bool removed;
    };
    const Case cases[] = {
        {".auth.json-20260101-000000.000.bak.0123456789ab.tmp", true, true},
        {".ovik.toml-20260101-000000.000.bak.0123456789ab.tmp", true, true},
        {".auth.json-20260101-000000.000.bak.ba9876543210.tmp", false, false},  // a copy in progress
        {".auth.json-20260101-000000.000.bak.0123456789xy.tmp", true, false},
        {".notes.txt.0123456789ab.tmp", true, false},
    };
    for (const Case& c : cases) {
        write_text(dir / c.name, "secret");
        if (c.old) fs::last_write_time(dir / c.name, old_time);
    }
    ASSERT_TRUE(ovik::platform::backup_if_exists(source, t.path(), "auth.json"));
    for (const Case& c : cases) EXPECT_EQ(fs::exists(dir / c.name), !c.removed) << c.name;
}

TEST(Backup, NothingWhenTheSourceIsMissing)
{
    TempDir t;
    EXPECT_EQ(ovik::platform::backup_if_exists(t.path() / "ovik.toml", t.path(), "ovik.toml"), std::nullopt);
    EXPECT_FALSE(fs::exists(t.path() / "ovik-backups"));
}

TEST(Backup, EveryCopyIsPrivateAndKeptUnderItsOwnName)
{
    TempDir t;
    fs::path source = t.path() / "config.toml";
    write_text(source, "one");
    ::chmod(source.c_str(), 0644);
    auto first = ovik::platform::backup_if_exists(source, t.path(), "config.toml");
    write_text(source, "two");
    // Two backups in quick succession (often the same millisecond) both survive.
    auto second = ovik::platform::backup_if_exists(source, t.path(), "config.toml");
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    EXPECT_EQ(read_text(*first), "one");
    EXPECT_EQ(read_text(*second), "two");

    fs::path dir = t.path() / "ovik-backups";
    EXPECT_EQ(first->parent_path(), dir);
    EXPECT_EQ(file_mode(dir), 0700u);
    const std::regex name(R"(config\.toml-\d{8}-\d{6}\.\d{3}\.bak)");
    for (const auto& n : names_in(dir)) {
        EXPECT_TRUE(std::regex_match(n, name)) << n;
        EXPECT_EQ(file_mode(dir / n), 0600u) << n;
    }
    EXPECT_EQ(names_in(dir).size(), 2u);
}

TEST(Backup, NeverOverwritesAnEarlierBackup)
{
    TempDir t;
    fs::path source = t.path() / "auth.json";
    write_text(source, "new");
    // Backups already taken under the stamps of the next few milliseconds.
    fs::path dir = t.path() / "ovik-backups";
    fs::create_directory(dir);
    auto start = ovik::clock::now();
    for (int ms = 0; ms < 20; ++ms)
        write_text(dir / ("auth.json-" + ovik::clock::backup_stamp(start + std::chrono::milliseconds(ms)) + ".bak"),
                   "earlier");
    auto made = ovik::platform::backup_if_exists(source, t.path(), "auth.json");
    ASSERT_TRUE(made);
    EXPECT_EQ(read_text(*made), "new");
    size_t earlier = 0;
    for (const auto& n : names_in(dir)) earlier += read_text(dir / n) == "earlier";
    EXPECT_EQ(earlier, 20u);
}

TEST(Backup, FailuresStopBeforeAnythingIsWritten)
{
    TempDir t;
    fs::path source = t.path() / "ovik.toml";
    write_text(source, "x");
    write_text(t.path() / "ovik-backups", "a file where the folder belongs");
    auto chain = error_chain([&] { ovik::platform::backup_if_exists(source, t.path(), "ovik.toml"); });
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0], "创建备份目录失败: " + (t.path() / "ovik-backups").string());

    // A source that cannot be read.
    TempDir u;
    fs::create_directory(u.path() / "ovik.toml");
    chain = error_chain([&] { ovik::platform::backup_if_exists(u.path() / "ovik.toml", u.path(), "ovik.toml"); });
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0].rfind("备份文件失败: source=" + (u.path() / "ovik.toml").string() +
                                 ", backup=" + (u.path() / "ovik-backups" / "ovik.toml-").string(),
                             0),
              0u)
        << chain[0];
    EXPECT_EQ(chain[1], "Is a directory");
    EXPECT_TRUE(fs::is_empty(u.path() / "ovik-backups"));
}

TEST(Backup, KeepsTheNewestFiftyOfEachLabel)
{
    TempDir t;
    fs::path dir = t.path() / "ovik-backups";
    fs::create_directory(dir);
    const std::vector<std::string> labels = {"ovik.toml", "auth.json", "config.toml", "state-alice.toml",
                                             "state_5.sqlite"};
    // 55 earlier copies of each label, a minute apart, oldest first.
    const auto start = ovik::clock::now() - std::chrono::hours(24 * 365);
    auto stamped = [&](const std::string& label, int i) {
        return label + "-" + ovik::clock::backup_stamp(start + std::chrono::minutes(i)) + ".bak";
    };
    for (const std::string& label : labels)
        for (int i = 0; i < 55; ++i) write_text(dir / stamped(label, i), label);
    // Names that only look alike stay whatever happens.
    const std::vector<std::string> strangers = {"ovik.toml-notes.bak", "auth.json.bak", "ovik.toml-1.bak",
                                                "state-20200101-000000.000.bak", "config.toml-x.bak.keep"};
    for (const std::string& s : strangers) write_text(dir / s, "mine");

    auto count = [&](const std::string& label) {
        size_t n = 0;
        for (const auto& name : names_in(dir))
            n += name.starts_with(label + "-") && name.size() == label.size() + 1 + 19 + 4;
        return n;
    };
    for (size_t k = 0; k < labels.size(); ++k) {
        const std::string& label = labels[k];
        fs::path source = t.path() / label;
        write_text(source, "current " + label);
        auto made = ovik::platform::backup_if_exists(source, t.path(), label);
        ASSERT_TRUE(made) << label;
        EXPECT_EQ(read_text(*made), "current " + label);
        EXPECT_EQ(count(label), 50u) << label;
        // The six oldest went, the newest earlier ones stayed.
        for (int i = 0; i < 6; ++i) EXPECT_FALSE(fs::exists(dir / stamped(label, i))) << label << " " << i;
        for (int i = 6; i < 55; ++i) EXPECT_TRUE(fs::exists(dir / stamped(label, i))) << label << " " << i;
        // Labels not written yet keep all of theirs.
        for (size_t j = k + 1; j < labels.size(); ++j) EXPECT_EQ(count(labels[j]), 55u) << labels[j];
    }
    for (const std::string& s : strangers) EXPECT_TRUE(fs::exists(dir / s)) << s;
}

TEST(Backup, TheCopyJustMadeStaysWhenTheClockWentBack)
{
    TempDir t;
    fs::path dir = t.path() / "ovik-backups";
    fs::create_directory(dir);
    const auto later = ovik::clock::now() + std::chrono::hours(1);
    for (int i = 0; i < 60; ++i)
        write_text(dir / ("auth.json-" + ovik::clock::backup_stamp(later + std::chrono::minutes(i)) + ".bak"), "x");
    write_text(t.path() / "auth.json", "now");
    auto made = ovik::platform::backup_if_exists(t.path() / "auth.json", t.path(), "auth.json");
    ASSERT_TRUE(made);
    EXPECT_EQ(read_text(*made), "now");
    EXPECT_EQ(names_in(dir).size(), 50u);
}

#include "platform/env.hpp"
#include "platform/files.hpp"

#include "support/e2e.hpp"
#include "support/errors.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace ovik::platform;
using ovik::test::error_chain;
using ovik::test::file_mode;
using ovik::test::TempDir;

TEST(PlatformFiles, NewFilesAreCreatedExclusivelyWithTheirMode)
{
    TempDir t;
    fs::path f = t.path() / "secret";
    write_new_file_synced(f, "abc", FileMode::OwnerOnly);
    EXPECT_EQ(read_whole_file(f), "abc");
    EXPECT_EQ(file_mode(f), 0600u);
    // Never through an existing file (or a link an attacker planted there).
    EXPECT_THROW(write_new_file_synced(f, "x", FileMode::OwnerOnly), ovik::Error);
    fs::create_symlink(t.path() / "elsewhere", t.path() / "link");
    EXPECT_THROW(write_new_file_synced(t.path() / "link", "x", FileMode::OwnerOnly), ovik::Error);
    EXPECT_FALSE(fs::exists(t.path() / "elsewhere"));
    EXPECT_EQ(read_whole_file(f), "abc");
}

TEST(PlatformFiles, PrivateFoldersAndWholeFileReads)
{
    TempDir t;
    mode_t old = ::umask(0);
    create_private_directories(t.path() / "a" / "ovik-backups");
    ::umask(old);
    EXPECT_EQ(file_mode(t.path() / "a" / "ovik-backups"), 0700u);
    create_private_directories(t.path() / "a" / "ovik-backups");  // already there: fine

    ovik::test::write_text(t.path() / "file", "x");
    EXPECT_THROW(create_private_directories(t.path() / "file"), ovik::Error);
    EXPECT_EQ(error_chain([&] { read_whole_file(t.path() / "a"); }), std::vector<std::string>{"Is a directory"});
    EXPECT_EQ(error_chain([&] { read_whole_file(t.path() / "missing"); }),
              std::vector<std::string>{"No such file or directory"});
    std::string big(200000, 'z');
    ovik::test::write_text(t.path() / "big", big);
    EXPECT_EQ(read_whole_file(t.path() / "big"), big);
}

TEST(PlatformFiles, WholeFileReadsTakeOnlyBoundedRegularFiles)
{
    TempDir t;
    fs::path fifo = t.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::path sparse = t.path() / "sparse";
    ovik::test::write_text(sparse, "");
    fs::resize_file(sparse, kMaxReadBytes + 1);
    fs::path exact = t.path() / "exact";
    ovik::test::write_text(exact, "");
    fs::resize_file(exact, kMaxReadBytes);
    fs::create_symlink("/dev/zero", t.path() / "zero-link");
    fs::create_symlink(fifo, t.path() / "fifo-link");

    struct Case {
        fs::path path;
        std::string error;  // empty: read
    };
    const Case cases[] = {
        {fifo, "不是普通文件: " + fifo.string()},  // and no wait for a writer
        {t.path() / "fifo-link", "不是普通文件: " + (t.path() / "fifo-link").string()},
        {t.path() / "zero-link", "不是普通文件: " + (t.path() / "zero-link").string()},
        {"/dev/null", "不是普通文件: /dev/null"},
        {sparse, "文件超过 64 MiB: " + sparse.string()},
        {exact, ""},
    };
    for (const Case& c : cases) {
        if (c.error.empty()) EXPECT_EQ(read_whole_file(c.path).size(), kMaxReadBytes) << c.path;
        else EXPECT_EQ(error_chain([&] { read_whole_file(c.path); }), std::vector<std::string>{c.error}) << c.path;
    }
}

TEST(PlatformEnv, HomeDirectoryComesFromTheLookup)
{
    auto env = [](std::optional<std::string> home) -> EnvLookup {
        return [home](const std::string& name) { return name == "HOME" ? home : std::nullopt; };
    };
    EXPECT_EQ(home_dir(env("/home/u")), fs::path("/home/u"));
    EXPECT_EQ(home_dir(env("")), std::nullopt);
    EXPECT_EQ(home_dir(env(std::nullopt)), std::nullopt);
}

// libcurl, SQLite, libmicrohttpd, libpq, libsecret and libsodium are opened when first needed:
// a command that needs one that cannot be loaded fails with the loader's own reason.
#include "support/e2e.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace ovik::test;

TEST(LazyLibraries, AnUnloadableLibraryFailsItsCommandWithTheReason)
{
    struct Case {
        const char* library;
        std::vector<std::string> args;
        const char* says;
    };
    // Never reached: the request needs libcurl first.
    const std::string nowhere = "http://127.0.0.1:9";
    TempDir data;
    const std::vector<Case> cases = {
        {"libcurl.so.4",
         {"sync", "login", "--server", nowhere, "--user", "u", "--password", "p"},
         "创建 HTTP client 失败"},
        {"libsqlite3.so.0", {"session", "list"}, "libsqlite3.so.0 could not be loaded"},
        {"libmicrohttpd.so.12",
         {"server", "run", "--bind", "127.0.0.1:0", "--data-dir", data.path().string()},
         "启动 HTTP server 失败"},
        {"libpq.so.5",
         {"server", "user", "add", "u", "--password", "p", "--database", "postgresql://u:hunter2@/db?host=/nowhere"},
         "无法连接数据库: postgresql://u:***@/db?host=/nowhere"},
        // A home that keeps its login in the keyring.
        {"libsecret-1.so.0", {"import"}, "使用系统钥匙环需要 libsecret"},
        {"libsodium.so.23",
         {"server", "user", "add", "alice", "--password", "p", "--data-dir", data.path().string()},
         "计算密码哈希失败"},
    };
    for (const Case& c : cases) {
        Sandbox sb;
        write_text(sb.codex_home() / "state_5.sqlite", "");
        write_text(sb.codex_home() / "config.toml", "cli_auth_credentials_store = \"keyring\"\n");
        const fs::path bogus = sb.home() / "lib" / c.library;
        write_text(bogus, "not a library");
        sb.env["LD_LIBRARY_PATH"] = bogus.parent_path().string();
        RunResult r = sb.run(c.args, "", 20);
        EXPECT_EQ(r.status, 1) << c.library << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // dlerror() names the file it refused.
        EXPECT_NE(r.err.find(bogus.string() + ": "), std::string::npos) << r.err;
    }
}

// `run` and `ping` as users type them, with a fake `codex` first on PATH.
#include "provider/quota_support.hpp"
#include "runner/fake_codex.hpp"
#include "support/e2e.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace fs = std::filesystem;
using namespace ovik;
using namespace ovik::test;

namespace {

// Stores `accounts`, puts the fake codex first on PATH and its log in HOME.
void prepare(Sandbox& sb, const std::vector<Account>& accounts)
{
    install_fake_codex(sb.home() / "bin");
    sb.env["PATH"] = (sb.home() / "bin").string() + ":" + std::getenv("PATH");
    sb.env["FAKE_CODEX_LOG"] = (sb.home() / "codex.log").string();
    Store store = Store::with_default_home(sb.codex_home());
    store.accounts = accounts;
    store.save(sb.codex_home());
}

}  // namespace

TEST(RunE2e, RunsTheCommandUnderTheAccountHome)
{
    Sandbox sb;
    prepare(sb, {oauth("oauth_a", "a@example.com", access_token("a"))});
    auto r = sb.run({"run", "--account", "a@example.com", "--", "sh", "-c", "echo \"$CODEX_HOME\" \"$1\"", "sh", "-x"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, sb.codex_home().string() + " -x\n");
    EXPECT_NE(read_text(sb.codex_home() / "auth.json").find(access_token("a")), std::string::npos);

    auto other = sb.run({"run", "--account", "oauth_a", "--codex-home", (sb.home() / "other").string(), "--", "sh",
                         "-c", "echo \"$CODEX_HOME\""});
    EXPECT_EQ(other.status, 0) << other.err;
    EXPECT_EQ(other.out, (sb.home() / "other").string() + "\n");

    auto failing = sb.run({"run", "--account", "oauth_a", "--", "sh", "-c", "exit 5"});
    EXPECT_EQ(failing.status, 1);
    EXPECT_EQ(failing.err, "Error: 命令退出失败: status=exit status: 5\n");

    auto missing = sb.run({"run", "--account", "oauth_a", "--", "no-such-program-xyz"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "Error: 启动命令失败: no-such-program-xyz\n\nCaused by:\n    No such file or directory\n");

    auto unknown = sb.run({"run", "--account", "nobody", "--", "true"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.err, "Error: 账号不存在: nobody\n");
}

TEST(RunE2e, PingReportsEveryAccountAndFailsOnAnyFailure)
{
    Sandbox sb;
    prepare(sb, {oauth("oauth_a", "a@example.com", access_token("a")),
                 oauth("oauth_fail", "f@example.com", access_token("f")), api_key("apikey_k"),
                 oauth("oauth_c", "c@example.com", access_token("c"))});
    auto r = sb.run({"ping", "--concurrency", "2", "--model", "m1", "--reasoning-effort", "low", "--prompt", "hi"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "ping ok: oauth_a\nping ok: oauth_c\n");
    EXPECT_EQ(r.err,
              "ping failed: oauth_fail: 命令退出失败: status=exit status: 3\n"
              "Error: 部分账号 ping 失败: 1 个\n");
    EXPECT_EQ(
        read_text(sb.codex_home() / "ovik-ping" / "oauth_a" / "argv"),
        "exec\n--ignore-user-config\n-c\nmodel_reasoning_effort=\"low\"\n--model\nm1\n--skip-git-repo-check\nhi\n");

    auto named = sb.run({"ping", "--account", "apikey_k", "--account", "c@example.com"});
    EXPECT_EQ(named.status, 0) << named.err;
    EXPECT_EQ(named.out, "ping ok: apikey_k\nping ok: oauth_c\n");
    EXPECT_EQ(named.err, "");

    Sandbox empty;
    prepare(empty, {api_key("apikey_k")});
    auto none = empty.run({"ping"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "Error: 没有可 ping 的 OAuth 账号\n");
}

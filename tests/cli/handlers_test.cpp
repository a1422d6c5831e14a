// Each command family's handlers run on the home the context names, not on
// $HOME or $CODEX_HOME, which this test leaves as they are.
#include "cli/cli.hpp"
#include "store/paths.hpp"
#include "support/capture.hpp"
#include "support/e2e.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace ovik::cli {
namespace {

namespace fs = std::filesystem;

TEST(CliHandlers, EveryFamilyWorksOnTheContextsHome)
{
    test::TempDir dir;
    const platform::Context ctx{dir.path() / "codex"};
    const fs::path work = dir.path() / "work";
    struct Case {
        Command command;
        std::string output;  // how what it prints begins
    };
    const Case cases[] = {
        {AddApiKey{"sk-test-key", {}, "me"}, "已保存 API Key 账号: "},  // accounts
        {CurrentAccount{}, "当前未设置账号。\n"},  // account
        {HomeCreate{"work", work, "me"}, "已创建 home: work -> "},  // home
        {HomePath{"work"}, work.string() + "\n"},
        {runner::RunArgs{{}, "work", {}, {"true"}}, ""},  // run
        {SessionList{}, "没有找到 Codex 会话。\n"},  // session
        {SyncStatus{}, "server: -\n"},  // sync
        {Doctor{true}, "{\n"},  // tools
    };
    for (const Case& c : cases) {
        test::Captured run = test::capture_output([&] {
            std::visit(
                [&](const auto& record) {
                    if constexpr (requires { handle(record, ctx); }) handle(record, ctx);
                },
                c.command);
        });
        EXPECT_EQ(run.error(), std::vector<std::string>{}) << c.output;
        EXPECT_EQ(run.out.substr(0, c.output.size()), c.output);
    }
    EXPECT_TRUE(fs::exists(config_path(ctx.home)));
    EXPECT_TRUE(fs::exists(auth_path(work)));  // the home's bound account, written there
}

// What a handler prints goes to the context's output, tables and lists included.
TEST(CliHandlers, PrintToTheContextsOutput)
{
    test::TempDir dir;
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    platform::Context ctx{dir.path() / "codex"};
    ctx.out = file;
    const Command commands[] = {AddApiKey{"sk-test-key", {}, "me"}, Show{}, SessionList{true}, TrashList{}};
    test::Captured run = test::capture_output([&] {
        for (const Command& command : commands)
            std::visit(
                [&](const auto& record) {
                    if constexpr (requires { handle(record, ctx); }) handle(record, ctx);
                },
                command);
    });
    EXPECT_EQ(run.error(), std::vector<std::string>{});
    EXPECT_EQ(run.out, "");
    std::rewind(file);
    std::string printed;
    for (int c; (c = std::fgetc(file)) != EOF;) printed += static_cast<char>(c);
    std::fclose(file);
    for (const char* part : {"已保存 API Key 账号: ", " Email ", "没有找到 Codex 会话。\n", "垃圾箱为空。\n"})
        EXPECT_NE(printed.find(part), std::string::npos) << part << " in\n" << printed;
}

}  // namespace
}  // namespace ovik::cli

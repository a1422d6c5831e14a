/*
 * Tests for named homes. Each test starts from a private home directory and adds API-key accounts
 * through add_api_key. It then runs create_home, bind_home, list_homes, remove_home, home_path and
 * resolve_home_for_run. Results are checked from printed output, thrown message lists, files on
 * disk and the reloaded Store.
 */
#include "account/home.hpp"

#include "account/add_api_key.hpp"
#include "account/registry.hpp"
#include "codex/auth_file.hpp"
#include "support/capture.hpp"
#include "support/private_home.hpp"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace ovik;
using namespace ovik::account;
using ovik::test::error_of;
using ovik::test::output_of;
using ovik::test::read_text;
using ovik::test::write_text;

class Homes : public ovik::test::PrivateHome {
protected:
    // Adds the key under an alias with its output swallowed, then reloads the store to return the
    // id it was given.
    std::string add_key(const std::string& key, const std::string& alias)
    {
        output_of([&] { add_api_key(context(), key, std::nullopt, ApiKeyOptions{alias, {}, {}}, false); });
        return Store::load(codex()).find_account(alias)->id;
    }
};

TEST_F(Homes, CreateWithAccountWritesItsFilesAndRecordsTheHome)
{
    std::string id = add_key("sk-home-1", "one");
    fs::path dir = home() / "homes" / "work";
    fs::create_directories(dir);
    // An auth.json already in the directory must be replaced by the bound account's key.
    write_text(dir / "auth.json", "{\"OPENAI_API_KEY\":\"old\"}");

    // The path is given with ~; the message and the record show it expanded to the private home.
    EXPECT_EQ(output_of([&] { create_home(context(), "work", "~/homes/work", std::string("one")); }),
              "已创建 home: work -> " + dir.string() + "\n");
    EXPECT_EQ(codex::extract_api_key(codex::read_auth_file(dir / "auth.json")), "sk-home-1");
    // The default endpoint runs on Codex's built-in provider: nothing for config.toml.
    EXPECT_FALSE(fs::exists(dir / "config.toml"));
    EXPECT_TRUE(fs::exists(dir / "ovik-backups"));

    Store s = Store::load(codex());
    ASSERT_TRUE(s.find_home("work"));
    EXPECT_EQ(s.find_home("work")->path, dir.string());
    EXPECT_EQ(s.find_home("work")->bound_account_id, id);
    EXPECT_FALSE(s.meta.current_account_id);  // creating a home switches nothing

    EXPECT_EQ(output_of([&] { home_path(context(), "work"); }), dir.string() + "\n");
    // Resolving a home for a run yields both its directory and the account bound to it.
    auto [path, bound] = resolve_home_for_run(codex(), "work");
    EXPECT_EQ(path, dir);
    EXPECT_EQ(bound, id);

    // A taken name is refused even when the path differs.
    EXPECT_EQ(error_of([&] { create_home(context(), "work", "/tmp/elsewhere", std::nullopt); }),
              std::vector<std::string>{"home 已存在: work"});
}

TEST_F(Homes, UnknownAccountCreatesNothing)
{
    EXPECT_EQ(error_of([&] { create_home(context(), "x", home() / "x", std::string("ghost")); }),
              std::vector<std::string>{"账号不存在: ghost"});
    // An unknown account leaves nothing behind: neither the directory nor the store file.
    EXPECT_FALSE(fs::exists(home() / "x"));
    EXPECT_FALSE(fs::exists(codex() / "ovik.toml"));
}

TEST_F(Homes, ListBindAndRemove)
{
    add_key("sk-home-1", "one");
    std::string two = add_key("sk-home-2", "two");
    output_of([&] { create_home(context(), "side", home() / "side", std::string("one")); });
    EXPECT_EQ(output_of([&] { bind_home(context(), "side", "two"); }), "已绑定 home side -> " + two + "\n");
    EXPECT_EQ(Store::load(codex()).find_home("side")->bound_account_id, two);
    EXPECT_EQ(error_of([&] { bind_home(context(), "nope", "two"); }), std::vector<std::string>{"home 不存在: nope"});
    EXPECT_EQ(error_of([&] { bind_home(context(), "side", "ghost"); }), std::vector<std::string>{"账号不存在: ghost"});

    std::string listing = output_of([&] { list_homes(context(), false); });
    std::string side_path = (home() / "side").string();
    // In the text listing the current home is marked *, names are padded to 18 characters and
    // paths to 48, and the last column is the bound id, or - when unbound as default is here.
    std::string expected = "* " + std::string("default").append(11, ' ') + " " + codex().string() +
                           std::string(48 - codex().string().size(), ' ') + " -\n" + "  side" + std::string(14, ' ') +
                           " " + side_path + std::string(48 - side_path.size(), ' ') + " " + two + "\n";
    EXPECT_EQ(listing, expected);
    EXPECT_EQ(output_of([&] { list_homes(context(), true); }),
              "[\n  {\n    \"name\": \"default\",\n    \"path\": \"" + codex().string() +
                  "\",\n    \"bound_account_id\": null\n  },\n  {\n    \"name\": \"side\",\n    \"path\": \"" +
                  side_path + "\",\n    \"bound_account_id\": \"" + two + "\"\n  }\n]\n");

    EXPECT_EQ(error_of([&] { remove_home(context(), "default"); }), std::vector<std::string>{"不能删除 default home"});
    EXPECT_EQ(output_of([&] { remove_home(context(), "side"); }), "已删除 home: side\n");
    // Removing a home drops only its record; its files stay on disk.
    EXPECT_TRUE(fs::exists(home() / "side" / "auth.json"));
    EXPECT_EQ(error_of([&] { remove_home(context(), "side"); }), std::vector<std::string>{"home 不存在: side"});
    EXPECT_EQ(error_of([&] { home_path(context(), "side"); }), std::vector<std::string>{"home 不存在: side"});
    EXPECT_EQ(error_of([&] { resolve_home_for_run(codex(), "side"); }), std::vector<std::string>{"home 不存在: side"});
    output_of([&] { create_home(context(), "side", home() / "side", std::nullopt); });  // the name is free again
}

TEST_F(Homes, BrokenConfigInTheNewHomeLeavesItUnrecorded)
{
    add_key("sk-home-1", "one");
    fs::path dir = home() / "broken";
    fs::create_directories(dir);
    // An unterminated table header makes config.toml unparsable.
    write_text(dir / "config.toml", "[oops\n");
    auto chain = error_of([&] { create_home(context(), "broken", dir, std::string("one")); });
    ASSERT_FALSE(chain.empty());
    // The first message names the file, the home is not recorded and no auth.json is written, so
    // the config is read before anything changes.
    EXPECT_EQ(chain[0], "解析 Codex config.toml 失败: " + (dir / "config.toml").string());
    EXPECT_FALSE(Store::load(codex()).find_home("broken"));
    EXPECT_FALSE(fs::exists(dir / "auth.json"));
}

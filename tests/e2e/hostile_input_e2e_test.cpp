// Hostile files, references and text given to the built binary: a clear error
// or a sound result, never a crash, a hang, a half-written home or raw escapes.
#include "account/registry.hpp"
#include "store/store.hpp"
#include "support/e2e.hpp"
#include "support/jwt.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

namespace fs = std::filesystem;
using namespace ovik;
using test::read_text;
using test::RunResult;
using test::Sandbox;
using test::write_text;

namespace {

// Builds a dotted key of n single-letter segments, 2n-1 characters long: dotted(3) is "a.a.a".
// With n = 40000 the 129th segment starts at column 2*129-1 = 257, the column the expected errors
// give; a "[" in front shifts it to 258.
std::string dotted(size_t n)
{
    std::string out = "a";
    for (size_t i = 1; i < n; ++i) out += ".a";
    return out;
}

// Every file under `dir` with its content ("-> target" for a link).
std::map<std::string, std::string> snapshot(const fs::path& dir)
{
    // Keyed by path relative to dir, so two snapshots of the same tree compare equal only when
    // every name, link target and small file's content match.
    std::map<std::string, std::string> files;
    // An error ends the walk instead of throwing, so a tree the command left unreadable still
    // gives a map to compare.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        std::string name = fs::relative(it->path(), dir).string();
        // Lock files are taken (and left) by any command, successful or not; they hold no data.
        if (name.ends_with(".lock")) continue;
        // A link is recorded by its target and never followed, so a link to /dev/zero is not read.
        // Fifos, directories and files of 1 MiB or more become "<other>", so a snapshot never
        // blocks on a fifo or reads the 64 MiB cases.
        if (it->is_symlink()) files[name] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_regular_file() && it->file_size() < 1024 * 1024) files[name] = read_text(it->path());
        else files[name] = "<other>";
    }
    return files;
}

// An API-key account with the default endpoint and only an alias set; the tests refer to it by
// that alias.
Account api(const std::string& key, const std::string& alias)
{
    return account::api_key_account(key, std::nullopt, {alias, std::nullopt, std::nullopt});
}

class HostileInput : public testing::Test {
protected:
    Sandbox sb;
    fs::path codex() const { return sb.codex_home(); }
    // Writes the store directly, without the binary. It then deletes any backup folder, so a later
    // look at ovik-backups sees only what the command under test put there.
    void save(const std::vector<Account>& accounts, const std::optional<std::string>& current = std::nullopt)
    {
        Store store = Store::with_default_home(codex());
        store.accounts = accounts;
        store.meta.current_account_id = current;
        store.save(codex());
        fs::remove_all(codex() / "ovik-backups");
    }
};

}  // namespace

// Each case replaces ovik.toml with one hostile form, then runs a reading command and a writing
// one. Both must fail with exactly the expected message and leave every file under the sandbox
// home as it was.
TEST_F(HostileInput, BadStoreFilesAreClearErrors)
{
    fs::create_directories(codex());
    const fs::path store = codex() / "ovik.toml";
    const std::string in_store = "Error: 读取配置失败: " + store.string() + "\n\nCaused by:\n";
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string error;
    };
    const Case cases[] = {
        {"deep dotted key", [&] { write_text(store, dotted(40000) + " = 1\n"); },
         "Error: 解析配置失败: " + store.string() +
             "\n\nCaused by:\n    TOML parse error at line 1, column 257: nesting deeper than 128 levels\n"},
        {"deep header", [&] { write_text(store, "[" + dotted(40000) + "]\n"); },
         "Error: 解析配置失败: " + store.string() +
             "\n\nCaused by:\n    TOML parse error at line 1, column 258: nesting deeper than 128 levels\n"},
        {"fifo", [&] { ASSERT_EQ(::mkfifo(store.c_str(), 0600), 0); },
         in_store + "    不是普通文件: " + store.string() + "\n"},
        {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", store); },
         in_store + "    不是普通文件: " + store.string() + "\n"},
        {"over 64 MiB",
         [&] {
             write_text(store, "# big\n");
             // 64u << 20 is 67108864 bytes, so the file is one byte over the 64 MiB limit.
             fs::resize_file(store, (64u << 20) + 1);
         },
         in_store + "    文件超过 64 MiB: " + store.string() + "\n"},
        {"dangling link", [&] { fs::create_symlink("nowhere.toml", store); },
         in_store + "    No such file or directory\n"},
    };
    for (const Case& c : cases) {
        // fs::remove deletes a link itself, not its target, and does nothing on the first pass,
        // when no file exists yet.
        fs::remove(store);
        c.make();
        // Taken after the hostile file is in place, so only what the command changes can differ.
        auto before = snapshot(sb.home());
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"show"}, {"login", "--api", "sk-new-key", "--alias", "new"}}) {
            RunResult r = sb.run(args, "", 20);
            EXPECT_EQ(r.status, 1) << c.name;
            EXPECT_EQ(r.err, c.error) << c.name;
            EXPECT_EQ(snapshot(sb.home()), before) << c.name;
        }
    }
}

TEST_F(HostileInput, BadAuthFilesAreClearErrors)
{
    fs::create_directories(codex());
    const fs::path auth = codex() / "auth.json";
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string cause;
    };
    const Case cases[] = {
        {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", auth); }, "不是普通文件: " + auth.string()},
        {"fifo", [&] { ASSERT_EQ(::mkfifo(auth.c_str(), 0600), 0); }, "不是普通文件: " + auth.string()},
        {"over 64 MiB",
         [&] {
             write_text(auth, "{}");
             fs::resize_file(auth, (64u << 20) + 1);
         },
         "文件超过 64 MiB: " + auth.string()},
    };
    for (const Case& c : cases) {
        fs::remove(auth);
        c.make();
        auto before = snapshot(sb.home());
        // import with no arguments reads auth.json from the default home, so each case's hostile
        // file is the one it meets.
        RunResult r = sb.run({"import"}, "", 20);
        EXPECT_EQ(r.status, 1) << c.name;
        // Every case shares the read-failure prefix; only the cause line differs.
        EXPECT_EQ(r.err, "Error: 读取 auth.json 失败: " + auth.string() + "\n\nCaused by:\n    " + c.cause + "\n")
            << c.name;
        EXPECT_EQ(snapshot(sb.home()), before) << c.name;
    }
}

TEST_F(HostileInput, ARefusedConfigLeavesTheWholeHomeAsItWas)
{
    // Two accounts and a real switch, so the home already holds auth.json and a current account
    // that a refused command must not alter.
    Account first = api("sk-first-key", "first"), second = api("sk-second-key", "second");
    save({first, second}, first.id);
    ASSERT_EQ(sb.run({"switch", "first"}).status, 0);
    const fs::path config = codex() / "config.toml";
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string cause;
    };
    const Case cases[] = {
        {"deep dotted key", [&] { write_text(config, "model = \"m\"\n" + dotted(40000) + " = 1\n"); },
         "TOML parse error at line 2, column 257: nesting deeper than 128 levels"},
        {"deep inline tables",
         [&] {
             std::string deep = "x = ";
             for (int i = 0; i < 40000; ++i) deep += "{y = ";
             write_text(config, deep + "1\n");
         },
         "TOML parse error at line 1, column 321: nesting deeper than 128 levels"},
        {"fifo", [&] { ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0); }, "不是普通文件: " + config.string()},
        {"dangling link", [&] { fs::create_symlink("../dotfiles/config.toml", config); }, "No such file or directory"},
    };
    for (const Case& c : cases) {
        fs::remove(config);
        c.make();
        auto before = snapshot(sb.home());
        // Three commands that would each write a Codex home. Each must fail on the config and
        // leave the snapshot unchanged, including auth.json, ovik.toml and the config itself.
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"switch", "second"},
              {"home", "create", "side", "--path", "~/.codex", "--account", "second"},
              {"import", "--switch"}}) {
            RunResult r = sb.run(args, "", 20);
            EXPECT_EQ(r.status, 1) << c.name << " " << args[0];
            // Only the cause is matched, because the text around it differs by command.
            EXPECT_NE(r.err.find(c.cause), std::string::npos) << c.name << ": " << r.err;
            EXPECT_EQ(snapshot(sb.home()), before) << c.name << " " << args[0];
        }
    }
}

TEST_F(HostileInput, SymlinkedCodexFilesStayLinks)
{
    Account first = api("sk-first-key", "first");
    // Its own endpoint, so the switch also adds a provider entry to the linked config.toml.
    Account second = account::api_key_account("sk-second-key", "http://127.0.0.1:9/v1",
                                              {"second", std::nullopt, std::nullopt});
    save({first, second});
    const fs::path dotfiles = sb.home() / "dotfiles";
    fs::create_directories(dotfiles);
    write_text(dotfiles / "config.toml", "model = \"kept\"\n");
    write_text(dotfiles / "auth.json", R"({"OPENAI_API_KEY":"sk-old","auth_mode":"apikey"})");
    // One link is relative and one absolute; after the switch each must still hold its exact
    // target text.
    fs::create_symlink("../dotfiles/config.toml", codex() / "config.toml");
    fs::create_symlink(dotfiles / "auth.json", codex() / "auth.json");

    RunResult r = sb.run({"switch", "second"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fs::read_symlink(codex() / "config.toml"), "../dotfiles/config.toml");
    EXPECT_EQ(fs::read_symlink(codex() / "auth.json"), dotfiles / "auth.json");
    std::string config = read_text(dotfiles / "config.toml");
    EXPECT_NE(config.find("model = \"kept\""), std::string::npos) << config;
    // The provider entry for second's own endpoint is merged into the linked file, and model =
    // "kept" stays.
    EXPECT_NE(config.find("model_provider = \"ovik_api_"), std::string::npos) << config;
    EXPECT_NE(read_text(dotfiles / "auth.json").find("sk-second-key"), std::string::npos);
    // The mode is checked on the link's target, the file that actually holds the key.
    EXPECT_EQ(test::file_mode(dotfiles / "auth.json"), 0600u);
    // The previous contents are backed up as for plain files; no temporary file is left anywhere.
    std::vector<std::string> backed_up;
    // Backup file names are not checked, only that both old contents appear among the backups.
    for (const auto& e : fs::directory_iterator(codex() / "ovik-backups")) backed_up.push_back(read_text(e.path()));
    EXPECT_NE(std::find(backed_up.begin(), backed_up.end(), "model = \"kept\"\n"), backed_up.end());
    EXPECT_NE(std::find(backed_up.begin(), backed_up.end(), R"({"OPENAI_API_KEY":"sk-old","auth_mode":"apikey"})"),
              backed_up.end());
    // Both the target's folder and the link's folder are searched, because a temporary file could
    // be created beside either one.
    for (const fs::path& dir : {dotfiles, codex()})
        for (const auto& e : fs::directory_iterator(dir))
            EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
}

TEST_F(HostileInput, ReferencesNameOneAccountOrAreRefused)
{
    // Both ids start with "a"; the first in store order is aliased "work".
    Account work = api("sk-work-key", "work"), a = api("sk-a-key", "a");
    // Store order fixes the order of ids in the ambiguous message: work first, then a.
    save({work, a});
    const std::string store_before = read_text(codex() / "ovik.toml");
    const std::string ambiguous = "Error: 账号引用不唯一: " + work.id + ", " + a.id + "\n";
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // Empty and all-blank references are refused before any lookup. "apikey_" and "apikey" are
    // prefixes of both ids and are refused as ambiguous, in every command that takes a reference.
    const std::vector<Case> cases = {
        {{"remove", ""}, "Error: 账号引用不能为空\n"},
        {{"remove", "  "}, "Error: 账号引用不能为空\n"},
        {{"remove", "apikey_"}, ambiguous},
        {{"account", "remove", ""}, "Error: 账号引用不能为空\n"},
        {{"account", "show", ""}, "Error: 账号引用不能为空\n"},
        {{"account", "show", "apikey"}, ambiguous},
        {{"home", "create", "side", "--path", "~/side", "--account", ""}, "Error: 账号引用不能为空\n"},
        {{"home", "bind", "default", ""}, "Error: 账号引用不能为空\n"},
        {{"home", "bind", "default", "apikey_"}, ambiguous},
        {{"run", "--account", "", "--", "true"}, "Error: 账号引用不能为空\n"},
        {{"ping", "--account", ""}, "Error: 账号引用不能为空\n"},
        {{"quota", ""}, "Error: 账号引用不能为空\n"},
        {{"quota", "apikey_"}, ambiguous},
        {{"switch", ""}, "Error: 账号引用不能为空\n"},
    };
    for (const Case& c : cases) {
        RunResult r = sb.run(c.args);
        EXPECT_EQ(r.status, 1) << c.args[0];
        EXPECT_EQ(r.err, c.error) << c.args[0];
        // No refused reference may rewrite the store, and home create must not make its folder.
        EXPECT_EQ(read_text(codex() / "ovik.toml"), store_before) << c.args[0];
        EXPECT_FALSE(fs::exists(sb.home() / "side")) << c.args[0];
    }

    // An exact alias beats the id prefix of an account earlier in the store.
    RunResult shown = sb.run({"account", "show", "A"});
    EXPECT_NE(shown.out.find("id: " + a.id + "\n"), std::string::npos) << shown.out;
    RunResult removed = sb.run({"remove", "a"});
    ASSERT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(removed.out, "已删除账号: " + a.id + "\n");
    // Removing by alias leaves only work, checked by loading the store directly.
    Store after = Store::load(codex());
    ASSERT_EQ(after.accounts.size(), 1u);
    EXPECT_EQ(after.accounts[0].id, work.id);
}

TEST_F(HostileInput, ControlCharactersNeverReachTheTerminalRaw)
{
    // Escape sequences and a bell in an email and an alias; shown is the same text with each
    // control byte written as \xNN.
    const std::string evil = "\x1b[2J\x1b[31mPWNED\a";
    const std::string shown = "\\x1b[2J\\x1b[31mPWNED\\x07";
    std::string id_token = test::make_jwt(
        {{"email", evil + "@example.com"}, {"https://api.openai.com/auth", {{"chatgpt_plan_type", "plus"}}}});
    fs::create_directories(codex());
    // A hand-written auth.json whose id token carries the control characters in its email claim.
    write_text(codex() / "auth.json", R"({"tokens":{"id_token":")" + id_token +
                                          R"(","access_token":"at","refresh_token":"rt","account_id":"acc"}})");
    RunResult imported = sb.run({"import"});
    ASSERT_EQ(imported.status, 0) << imported.err;
    // rfind at position 0 can match only at the start, so this checks that the output begins with
    // the escaped email.
    EXPECT_EQ(imported.out.rfind("已导入账号: " + shown + "@example.com (oauth_", 0), 0u) << imported.out;

    Store store = Store::load(codex());
    ASSERT_EQ(store.accounts.size(), 1u);
    EXPECT_EQ(store.accounts[0].email, evil + "@example.com");  // stored as given
    // A second account with the same text as its alias, saved without the binary, so both the
    // email and the alias are displayed.
    store.accounts.push_back(api("sk-key", evil));
    store.save(codex());

    struct Case {
        std::vector<std::string> args;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{"show"}, shown},
        {{"account", "show", store.accounts[0].id}, "email: " + shown + "@example.com\n"},
        {{"account", "show", store.accounts[1].id}, "alias: " + shown + "\n"},
    };
    for (const Case& c : cases) {
        RunResult r = sb.run(c.args);
        EXPECT_EQ(r.status, 0) << c.args[0] << r.err;
        EXPECT_NE(r.out.find(c.expected), std::string::npos) << c.args[0] << ": " << r.out;
        // Finding the escaped text is not enough: no raw ESC or BEL byte may appear anywhere in
        // the output.
        EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << c.args[0];
        EXPECT_EQ(r.out.find('\a'), std::string::npos) << c.args[0];
    }
    // JSON has its own escapes and stays as it was.
    RunResult json = sb.run({"show", "--json"});
    EXPECT_NE(json.out.find("\"\\u001b[2J\\u001b[31mPWNED\\u0007\""), std::string::npos) << json.out;
}

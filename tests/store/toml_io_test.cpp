// The quick reader of the store's own layout must build exactly the table the
// full parser builds, and must step aside for everything else.
#include "store/plain_reader.hpp"
#include "store/toml_io.hpp"

#include "store/store.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <iterator>
#include <random>

using namespace ovik;

namespace {

// What the store writer produces for accounts without unusual characters.
Store plain_store()
{
    Store s;
    s.meta = Meta{1, "oauth_0000000000000001", "default"};
    s.homes = {{"default", "/home/ann/.codex", {}}, {"side", "/home/ann/.codex-side", "oauth_0000000000000001"}};
    s.sync = SyncConfig{"https://sync.example", "ann", "tok", 1700000010, -1, 42};
    s.settings.quota_concurrency = 6;
    for (int i = 0; i < 3; ++i) {
        Account a;
        a.id = "oauth_000000000000000" + std::to_string(i);
        a.email = "user" + std::to_string(i) + "@example.com";
        a.auth_mode = AuthMode::OAuth;
        a.alias = i == 1 ? std::optional<std::string>("Ärbeit zwei") : std::nullopt;
        a.tokens = Tokens{"eyJh.eyJz.sig", "eyJh.eyJ" + std::to_string(i) + ".sig", "rt-" + std::to_string(i)};
        a.quota = Quota{50 - i, 1700000000, 0, std::nullopt, 1700000000};
        a.created_at = -i;
        a.updated_at = 999999999999999999;
        a.last_used_at = 0;
        a.requires_reauth = i == 2;
        s.accounts.push_back(a);
    }
    return s;
}

}  // namespace

TEST(TomlPlain, ReadsTheStoresLayoutAsTheFullParserDoes)
{
    const std::string documents[] = {
        store_to_toml(plain_store()),
        "",
        "# only a comment\n\n   \n",
        "a = 1",  // no line end at the end
        "top = \"x\"  # trailing comment\n[t]\nk = -12\nb = false\n\n[[arr]]\nx = 0\n[arr.sub]\ny = true\n[[arr]]\n",
        "[t]\nk = \"a # not a comment\"\n[t.u]\n[t.v]\nw = \"\"\n",
        "key-with_dash = \"tab\there\"\n  indented = 3\n\t[s]\n",
        "utf8 = \"名前 — ünïcode\"\n# коммент\n",
        "lit = 'C:\\path \"q\"'\nnone = ''\nempty = []\n[t]\nlist = []\n",
        "[[a]]\nt = { x = 'y', n = -3, b = true }\ne = {}\ns = {a=1,b=\"2\"}\n",
    };
    for (const std::string& text : documents) {
        auto plain = toml_io::parse_plain(text);
        ASSERT_TRUE(plain) << text;
        EXPECT_EQ(*plain, toml::parse(text)) << text;
    }
}

TEST(TomlPlain, StepsAsideForAnythingElse)
{
    const std::string documents[] = {
        // TOML the full parser reads, in forms the quick reader leaves to it.
        "a = \"esc\\\"aped\"\n",
        "a = \"\"\"multi\nline\"\"\"\n",
        "a = 1.5\n",
        "a = 1e3\n",
        "a = 1979-05-27\n",
        "a = 0x1f\n",
        "a = 1_000\n",
        "a = +1\n",
        "a = -0\n",
        "a = 1234567890123456789\n",
        "a = [1]\n",
        "a = [ ]\n",
        "a = { b = { c = 1 } }\n",
        "a = { b = [] }\n",
        "a = { b = 1, }\n",
        "a = 'ctrl\x01'\n",
        "a = '''x'''\n",
        "a = []\n[[a]]\n",
        "a = []\n[a.b]\n",
        "\"quoted\" = 1\n",
        "a.b = 1\n",
        "[ spaced ]\n",
        "[a.b]\nc = 1\n",
        "[a]\n[a.b.c]\n",
        "[[a]]\n[[a.b]]\n",
        "a = 1\r\n",
        "\xEF\xBB\xBF"
        "a = 1\n",
        // Not TOML at all: the full parser reports these.
        "a = 1\na = 2\n",
        "[a]\n[a]\n",
        "[[a]]\n[a]\n",
        "[a]\n[[a]]\n",
        "a = 1\n[a]\n",
        "[a]\nb = 1\n[a.b]\n",
        "[a]\n[a.b]\n[a.b]\n",
        "a = 01\n",
        "a = truex\n",
        "a = \"open\n",
        "a =\n",
        "a\n",
        "a = 1 b\n",
        "a = { b = 1, b = 2 }\n",
        "a = { b = 1 c = 2 }\n",
        "a = { b = 1\n",
        "[t]\na = []\n[t.a]\n",
        "a = {}\n[a.b]\n",
        "a = { b = 1 }\n[[a]]\n",
        "a = \"ctrl\x01\"\n",
        "# ctrl \x02\n",
        "a = \"\xC3\x28\"\n",
        "[a\n",
        "[[a]\n",
    };
    for (const std::string& text : documents) EXPECT_FALSE(toml_io::parse_plain(text)) << text;
}

// Strings are scanned eight bytes at a time: a byte that ends or spoils a
// string is found wherever it stands, in strings of every length.
TEST(TomlPlain, FindsEveryByteThatEndsOrSpoilsAString)
{
    struct Byte {
        std::string text;
        bool in_literal, in_basic;  // whether a quick read may take it there
    };
    const Byte bytes[] = {{"\x01", false, false}, {"\x1f", false, false}, {"\x7f", false, false},
                          {"\n", false, false},   {"\\", true, false},    {"\t", true, true},
                          {"\"", true, false},    {"'", false, true},     {"\xC3\xA9", true, true},
                          {" ", true, true},      {"~", true, true}};
    size_t checked = 0;
    for (const Byte& b : bytes) {
        for (size_t length = 0; length <= 20; ++length) {
            for (size_t at = 0; at <= length; ++at) {
                for (char quote : {'\'', '"'}) {
                    std::string value = std::string(at, 'x') + b.text + std::string(length - at, 'y');
                    std::string text = std::string("k = ") + quote + value + quote + "\nz = 1\n";
                    auto plain = toml_io::parse_plain(text);
                    bool may = quote == '"' ? b.in_basic : b.in_literal;
                    ASSERT_EQ(plain.has_value(), may) << text;
                    if (!plain) continue;
                    EXPECT_EQ(*plain, toml::parse(text)) << text;
                    ++checked;
                }
            }
        }
    }
    EXPECT_GT(checked, 2000u);
}

// Documents stitched from headers and keys that redefine one another in every
// order: whatever the quick reader takes, the full parser takes the same way.
TEST(TomlPlain, NeverTakesWhatTheFullParserRefuses)
{
    const char* pieces[] = {
        "[a]\n",   "[[a]]\n",   "[a.b]\n",    "[b]\n",    "[[b]]\n",  "[b.a]\n",         "[a.c]\n",
        "a = 1\n", "b = 'v'\n", "c = true\n", "a = []\n", "b = {}\n", "c = { a = 1 }\n", "b = { a = 'x', b = 2 }\n"};
    std::mt19937 random(7);
    std::uniform_int_distribution<size_t> piece(0, std::size(pieces) - 1), count(1, 6);
    size_t taken = 0;
    for (int i = 0; i < 3000; ++i) {
        std::string text;
        for (size_t n = count(random); n > 0; --n) text += pieces[piece(random)];
        auto plain = toml_io::parse_plain(text);
        if (!plain) continue;
        ++taken;
        toml::table full;
        EXPECT_NO_THROW(full = toml::parse(text)) << text;
        EXPECT_EQ(*plain, full) << text;
    }
    EXPECT_GT(taken, 300u);
}

// The outcome of reading a store: the store, or the error message.
std::string outcome(const std::string& text)
{
    try {
        return store_to_toml(store_from_toml(text));
    } catch (const Error& e) {
        return "error: " + e.message();
    }
}

// Stores stitched from record pieces, some with values of the wrong type or
// out of range: read in place or (with CRLF line ends, which only the full
// parser takes) through toml++, the result and every message are the same.
TEST(TomlPlain, StoresReadInPlaceMatchTheFullParser)
{
    const char* pieces[] = {
        "[meta]\nversion = 3\ncurrent_home = 'w'\n",
        "[meta]\nversion = 4294967296\n",
        "[[homes]]\nname = 'n'\npath = '/p'\n",
        "[[homes]]\nname = 'n'\n",
        "[[accounts]]\nid = 'a'\nemail = 'e'\nauth_mode = 'oauth'\ncreated_at = 1\nupdated_at = 2\nlast_used_at = 3\n",
        "tokens = { id_token = 'i', access_token = 'a', refresh_token = 'r' }\n",
        "quota = { primary_remaining_percent = 5, secondary_remaining_percent = 6, updated_at = 7 }\n",
        "quota = { primary_remaining_percent = 3000000000, secondary_remaining_percent = 6, updated_at = 7 }\n",
        "[accounts.tokens]\nid_token = 'i'\naccess_token = 'a'\n",
        "[accounts.quota]\nprimary_remaining_percent = 1\nsecondary_remaining_percent = 2\nupdated_at = 3\n",
        "requires_reauth = true\n",
        "alias = 'x'\n",
        "alias = 5\n",
        "auth_mode = 'other'\n",
        "[settings]\nquota_concurrency = 3\n",
        "[settings]\nquota_concurrency = -1\n",
        "[sync]\nserver_url = 'u'\nlast_remote_revision = 9\n",
        "[server]\nusers = []\nsessions = []\n",
        "homes = []\n",
        "accounts = []\n",
    };
    std::mt19937 random(11);
    std::uniform_int_distribution<size_t> piece(0, std::size(pieces) - 1), count(1, 8);
    size_t stores = 0;
    for (int i = 0; i < 2000; ++i) {
        std::string text;
        for (size_t n = count(random); n > 0; --n) text += pieces[piece(random)];
        if (!toml_io::read_plain(text)) continue;
        std::string crlf;
        for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
        ASSERT_FALSE(toml_io::read_plain(crlf));
        std::string plain = outcome(text);
        EXPECT_EQ(plain, outcome(crlf)) << text;
        stores += plain.rfind("error: ", 0) != 0;
    }
    EXPECT_GT(stores, 100u);
}

TEST(TomlPlain, StoresLoadTheSameEitherWay)
{
    Store s = plain_store();
    std::string text = store_to_toml(s);
    ASSERT_TRUE(toml_io::parse_plain(text));
    EXPECT_EQ(store_from_toml(text), s);
    // Values of the wrong type are reported by the full parser, with their line.
    try {
        store_from_toml("[meta]\nversion = 1\n[settings]\nquota_concurrency = \"4\"\n");
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_NE(e.message().find("at line 4"), std::string::npos) << e.message();
    }
}

// Both forms of a string read back as the same string; the basic form always
// stays on one double-quoted line, so an edit of one line never spills over.
TEST(TomlQuote, BothFormsReadBackAsTheString)
{
    struct Case {
        std::string text, quoted, basic;
    };
    const std::vector<Case> cases = {
        {"gpt-5", "'gpt-5'", "\"gpt-5\""},
        {"it's", "\"it's\"", "\"it's\""},
        {"a\tb", "'a\tb'", "\"a\\tb\""},
        {"a\nb", "'''a\nb'''", "\"a\\nb\""},
        {"back\\slash \"q\"", "'back\\slash \"q\"'", "\"back\\\\slash \\\"q\\\"\""},
        {"bell\x07 del\x7f", "\"bell\\u0007 del\\u007F\"", "\"bell\\u0007 del\\u007F\""},
        {"Ärbeit ✓", "'Ärbeit ✓'", "\"Ärbeit ✓\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(toml_io::quote(c.text), c.quoted) << c.text;
        EXPECT_EQ(toml_io::quote_basic(c.text), c.basic) << c.text;
        for (const std::string& form : {c.quoted, c.basic}) {
            toml::table t = toml_io::parse("k = " + form + "\n");
            EXPECT_EQ(t["k"].value_or(std::string()), c.text) << form;
        }
    }
}

// Tens of thousands of keys in one table, as a hostile or huge file may hold:
// every one is found, and a repeated one is still told apart, at the end too.
TEST(TomlPlain, ManyKeysInOneTableAreEachFoundOnce)
{
    std::string text;
    for (int i = 0; i < 40000; ++i) text += fmt::format("[t{}]\nk = {}\n", i, i);
    auto doc = toml_io::read_plain(text);
    ASSERT_TRUE(doc);
    for (int i : {0, 1, 20000, 39999}) {
        const auto* table = doc->find(0, fmt::format("t{}", i));
        ASSERT_TRUE(table) << i;
        const auto* k = doc->find(table->index, "k");
        ASSERT_TRUE(k) << i;
        EXPECT_EQ(doc->number(*k), i);
    }
    EXPECT_FALSE(doc->find(0, "t40000"));
    EXPECT_FALSE(toml_io::read_plain(text + "[t39999]\n"));
    EXPECT_FALSE(toml_io::read_plain(text + "[t0]\n"));
    EXPECT_FALSE(toml_io::read_plain(text + "[t7]\nk = 1\n"));
}

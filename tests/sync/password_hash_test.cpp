/*
 * Checks the three stored password forms that the helpers build: the old salted form through
 * hash_secret, today's Argon2id through set_password, and a weaker Argon2id string made straight
 * with libsodium. Each must verify its own password and refuse near misses, and only today's
 * parameters may skip an upgrade. Altered, overlong, mislabeled or unknown stored forms never
 * match, and an unknown method name raises an error instead. The last test writes users of both
 * forms to TOML and reads them back, checking which of them carry the method key.
 */
#include "sync/password_hash.hpp"

#include "support/errors.hpp"
#include "sync/server_store.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

using namespace ovik;
using namespace ovik::sync;
using ovik::test::error_message;

namespace {

// The old form: a stored salt, hash_secret of salt and password, and an empty method.
ServerUser old_form_user(const std::string& password)
{
    return {"alice", "the-salt", hash_secret("the-salt", password), 1, ""};
}

ServerUser argon2id_user(const std::string& password)
{
    // Salt, hash and method start empty; set_password fills in the hash and the method, and the
    // salt stays empty, as the next test checks.
    ServerUser user{"alice", "", "", 1, ""};
    set_password(user, password);
    return user;
}

// An Argon2id hash made with smaller parameters than today's, as an older server might have.
ServerUser weak_argon2id_user(const std::string& password)
{
    char out[crypto_pwhash_argon2id_STRBYTES];
    // Ops limit 1 and 8 << 20 bytes (8 MiB) of memory; libsodium returns 0 on success and writes a
    // NUL-ended encoded string into `out`.
    EXPECT_EQ(crypto_pwhash_argon2id_str(out, password.data(), password.size(), 1, size_t{8} << 20), 0);
    return {"alice", "", out, 1, "argon2id"};
}

// The parameters as the encoded form shows them.
std::string todays_prefix()
{
    // The encoded form gives memory in KiB, hence the shift by 10: a limit of 64 MiB, for
    // instance, would show as m=65536.
    return fmt::format("$argon2id$v=19$m={},t={},p=1$", kArgon2idMemLimit >> 10, kArgon2idOpsLimit);
}

}  // namespace

TEST(PasswordHash, EveryStoredFormVerifiesAndOnlyTodaysNeedsNoUpgrade)
{
    struct Case {
        const char* form;
        ServerUser user;
        bool needs_upgrade;
    };
    const Case cases[] = {
        {"old salted SHA-256", old_form_user("pw-1"), true},
        {"Argon2id, today's parameters", argon2id_user("pw-1"), false},
        {"Argon2id, weaker parameters", weak_argon2id_user("pw-1"), true},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(password_matches(c.user, "pw-1")) << c.form;
        // Near misses: another password, a trailing space, the empty string and a change of case.
        for (const char* wrong : {"pw-2", "pw-1 ", "", "PW-1"}) EXPECT_FALSE(password_matches(c.user, wrong)) << c.form;
        EXPECT_EQ(password_needs_upgrade(c.user), c.needs_upgrade) << c.form;
    }
}

TEST(PasswordHash, ArgonHashesAreSaltedAndKeepTheirParameters)
{
    ServerUser a = argon2id_user("same");
    ServerUser b = argon2id_user("same");
    EXPECT_NE(a.password_hash, b.password_hash);
    EXPECT_EQ(a.password_method, "argon2id");
    EXPECT_EQ(a.salt, "");
    EXPECT_TRUE(a.password_hash.starts_with(todays_prefix())) << a.password_hash;
    EXPECT_EQ(a.password_hash.find("same"), std::string::npos);
}

TEST(PasswordHash, BrokenOrUnknownStoredFormsNeverMatch)
{
    ServerUser garbled = argon2id_user("pw");
    // Picking the other of A and B always changes the last character while keeping the length.
    garbled.password_hash.back() = garbled.password_hash.back() == 'A' ? 'B' : 'A';
    EXPECT_FALSE(password_matches(garbled, "pw"));
    ServerUser oversized = argon2id_user("pw");
    // 200 extra characters after a valid hash: it never matches, yet it is reported as needing an
    // upgrade.
    oversized.password_hash += std::string(200, 'A');
    EXPECT_FALSE(password_matches(oversized, "pw"));
    EXPECT_TRUE(password_needs_upgrade(oversized));
    // An old hash under the new method name is no Argon2id string.
    ServerUser mislabeled = old_form_user("pw");
    mislabeled.password_method = "argon2id";
    EXPECT_FALSE(password_matches(mislabeled, "pw"));

    ServerUser future = argon2id_user("pw");
    future.password_method = "argon2id-v2";
    // An unknown method is an error, not a mismatch.
    EXPECT_EQ(error_message([&] { password_matches(future, "pw"); }), "不支持的密码哈希方法: argon2id-v2");
}

TEST(PasswordHash, TheMethodMemberIsWrittenOnlyForNewHashes)
{
    ServerConfig config;
    config.users = {old_form_user("pw"), argon2id_user("pw")};
    config.users[1].username = "bob";
    std::string text = server_config_to_toml(config);
    // A file of old hashes keeps its bytes; the new member names the method.
    EXPECT_EQ(text.find("password_method"), text.rfind("password_method")) << text;
    EXPECT_NE(text.find("password_method = 'argon2id'"), std::string::npos) << text;
    // Reading the text back gives an equal config, so a user without the key reads back with an
    // empty method.
    EXPECT_EQ(server_config_from_toml(text), config);
}

/*
 * Checks how a home's config.toml decides where the login is kept and which keyring account names
 * a home. parse_credential_setting is fed parsed TOML directly, while read_credential_setting and
 * may_hold_credentials read real folders. keyring_account is compared across paths that differ
 * only in spelling or through a symlink.
 */
#include "codex/credentials.hpp"

#include "support/e2e.hpp"
#include "util/error.hpp"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace ovik;
using namespace ovik::codex;
using ovik::test::TempDir;
using ovik::test::write_text;

TEST(CredentialSetting, ReadsTheTopLevelSettingAndTheEncryptedFileFeature)
{
    // One row per config text: the store and name it must yield, and whether the
    // secret_auth_storage feature flag turns on the age file.
    struct Case {
        const char* config;
        CredentialStore store;
        const char* name;
        bool age_file;
    };
    // The empty config in the first row pins the default, File. The last row shows that a setting
    // inside a profile table is ignored.
    const std::vector<Case> cases = {
        {"", CredentialStore::File, "file", false},
        {"cli_auth_credentials_store = \"file\"", CredentialStore::File, "file", false},
        {"cli_auth_credentials_store = \"keyring\"", CredentialStore::Keyring, "keyring", false},
        {"cli_auth_credentials_store = \"auto\"", CredentialStore::Auto, "auto", false},
        {"cli_auth_credentials_store = \"ephemeral\"", CredentialStore::Ephemeral, "ephemeral", false},
        {"cli_auth_credentials_store = \"auto\"\n[features]\nsecret_auth_storage = true", CredentialStore::Auto, "auto",
         true},
        // Only the top level counts: a profile's own setting is not the home's.
        {"[profiles.work]\ncli_auth_credentials_store = \"keyring\"", CredentialStore::File, "file", false},
    };
    for (const Case& c : cases) {
        // toml::parse runs on each raw text, so the rows exercise the reader on real TOML, not on
        // hand-built tables.
        CredentialSetting s = parse_credential_setting(toml::parse(c.config));
        EXPECT_EQ(s.store, c.store) << c.config;
        EXPECT_EQ(s.name, c.name) << c.config;
        EXPECT_EQ(s.age_file, c.age_file) << c.config;
    }
    // Values are matched case-sensitively and must be strings, so a capitalised name and a boolean
    // both throw Error instead of falling back to File.
    for (const char* refused : {"cli_auth_credentials_store = \"Keyring\"", "cli_auth_credentials_store = true"})
        EXPECT_THROW(parse_credential_setting(toml::parse(refused)), Error) << refused;
}

TEST(CredentialSetting, AHomeWithoutConfigKeepsItsLoginInAuthJson)
{
    TempDir home;
    // With no config.toml the store is File and may_hold_credentials is false. Writing a keyring
    // setting makes it true. A folder that does not exist is false.
    EXPECT_EQ(read_credential_setting(home.path()).store, CredentialStore::File);
    EXPECT_FALSE(may_hold_credentials(home.path()));
    write_text(home.path() / "config.toml", "cli_auth_credentials_store = \"keyring\"\n");
    EXPECT_TRUE(may_hold_credentials(home.path()));
    EXPECT_FALSE(may_hold_credentials(home.path() / "missing"));
}

TEST(KeyringAccount, IsTheHashOfTheHomesRealPath)
{
    // Codex's own item for a home at /home/u/.codex.
    EXPECT_EQ(keyring_account("/home/u/.codex"), "cli|9ba275091964248d");
    // A trailing slash yields the same account as the bare path.
    EXPECT_EQ(keyring_account("/home/u/.codex/"), "cli|9ba275091964248d");

    TempDir dir;
    fs::create_directory(dir.path() / "real");
    fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
    // A symlink and a path with a .. step must give the same account as the real folder. Resolving
    // them needs the folders to exist, so they are created first.
    EXPECT_EQ(keyring_account(dir.path() / "link"), keyring_account(dir.path() / "real"));
    EXPECT_EQ(keyring_account(dir.path() / "real" / ".." / "real"), keyring_account(dir.path() / "real"));
}

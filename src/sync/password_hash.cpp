/*
 * Hashes passwords with libsodium's Argon2id and checks both Argon2id hashes and older salted
 * SHA-256 hashes. Every path that calls libsodium first confirms the library loaded, and throws
 * the loader's reason if it did not.
 */
#include "sync/password_hash.hpp"

#include "platform/libraries.hpp"
#include "sync/server_store.hpp"
#include "util/crypto.hpp"
#include "util/error.hpp"

#include <sodium.h>

namespace ovik::sync {

namespace {

void require_sodium()
{
    if (auto missing = platform::sodium_load_error()) throw Error(*missing).context("计算密码哈希失败");
}

// libsodium's encoded form with today's parameters.
std::string argon2id_hash(std::string_view password)
{
    require_sodium();
    char out[crypto_pwhash_argon2id_STRBYTES];
    // Fails only when the memory cannot be had.
    if (crypto_pwhash_argon2id_str(out, password.data(), password.size(), kArgon2idOpsLimit, kArgon2idMemLimit) != 0)
        throw Error(fmt::format("Argon2id 需要 {} MiB 内存, 分配失败", kArgon2idMemLimit >> 20))
            .context("计算密码哈希失败");
    // libsodium NUL-terminates out, so the string stops at the encoded form.
    return out;
}

// libsodium reads the encoded form up to its NUL, within a buffer of STRBYTES.
bool fits_encoded(const std::string& hash)
{
    // The size must be strictly less than STRBYTES to leave room for the terminating NUL.
    return hash.size() < crypto_pwhash_argon2id_STRBYTES;
}

}  // namespace

void set_password(ServerUser& user, std::string_view password)
{
    user.password_hash = argon2id_hash(password);
    user.password_method = std::string(kArgon2idMethod);
    // The salt is cleared because the encoded string carries its own salt.
    user.salt.clear();
}

bool password_matches(const ServerUser& user, std::string_view password)
{
    // An empty method marks the older salted SHA-256 form.
    if (user.password_method.empty())
        return crypto::constant_time_equal(hash_secret(user.salt, password), user.password_hash);
    if (user.password_method != kArgon2idMethod) fail("不支持的密码哈希方法: {}", user.password_method);
    require_sodium();
    // An oversized hash counts as a mismatch rather than an error.
    if (!fits_encoded(user.password_hash)) return false;
    return crypto_pwhash_argon2id_str_verify(user.password_hash.c_str(), password.data(), password.size()) == 0;
}

bool password_needs_upgrade(const ServerUser& user)
{
    // Old, unknown or oversized hashes need an upgrade, and this is decided without loading
    // libsodium.
    if (user.password_method != kArgon2idMethod || !fits_encoded(user.password_hash)) return true;
    require_sodium();
    // A nonzero result means the stored parameters differ from today's.
    return crypto_pwhash_argon2id_str_needs_rehash(user.password_hash.c_str(), kArgon2idOpsLimit, kArgon2idMemLimit) !=
           0;
}

void spend_hashing_time(std::string_view password)
{
    (void)argon2id_hash(password);
}

}  // namespace ovik::sync

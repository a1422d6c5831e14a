// libsodium, opened at its first use (platform/lazy_library.hpp): only the sync
// server hashes and checks passwords, and no other command should pay for
// loading it. The functions the program calls are defined here and forwarded
// to the library's; without it each fails the way libsodium reports failure.
#include "platform/lazy_library.hpp"
#include "platform/libraries.hpp"

#include <sodium.h>

namespace {

#define OVIK_SODIUM_FUNCTIONS(X) \
    X(sodium_init)               \
    X(crypto_pwhash_argon2id_str) X(crypto_pwhash_argon2id_str_verify) X(crypto_pwhash_argon2id_str_needs_rehash)

struct Sodium {
    static constexpr const char* kSoname = "libsodium.so.23";
    OVIK_LAZY_FUNCTIONS(OVIK_SODIUM_FUNCTIONS)
};

constexpr auto& sodium = ovik::platform::lazy_library<Sodium>;

}  // namespace

namespace ovik::platform {

std::optional<std::string> sodium_load_error()
{
    if (!sodium().loaded()) return sodium().error;
    // Picks the fastest implementations for this CPU; safe to call again.
    static const bool ready = sodium().fn.sodium_init() >= 0;
    if (!ready) return std::string("libsodium could not be initialized");
    return std::nullopt;
}

}  // namespace ovik::platform

extern "C" {

int sodium_init(void)
{
    return sodium().loaded() ? sodium().fn.sodium_init() : -1;
}

int crypto_pwhash_argon2id_str(char out[crypto_pwhash_argon2id_STRBYTES], const char* const passwd,
                               unsigned long long passwdlen, unsigned long long opslimit, size_t memlimit)
{
    if (!sodium().loaded()) return -1;
    return sodium().fn.crypto_pwhash_argon2id_str(out, passwd, passwdlen, opslimit, memlimit);
}

int crypto_pwhash_argon2id_str_verify(const char str[crypto_pwhash_argon2id_STRBYTES], const char* const passwd,
                                      unsigned long long passwdlen)
{
    return sodium().loaded() ? sodium().fn.crypto_pwhash_argon2id_str_verify(str, passwd, passwdlen) : -1;
}

int crypto_pwhash_argon2id_str_needs_rehash(const char str[crypto_pwhash_argon2id_STRBYTES],
                                            unsigned long long opslimit, size_t memlimit)
{
    return sodium().loaded() ? sodium().fn.crypto_pwhash_argon2id_str_needs_rehash(str, opslimit, memlimit) : -1;
}

}  // extern "C"

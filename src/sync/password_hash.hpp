// How the sync server keeps passwords. A user's password_method names the
// form of its password_hash:
// - "argon2id": libsodium's encoded Argon2id string
//   ("$argon2id$v=19$m=32768,t=3,p=1$<salt>$<hash>"), which carries its own
//   salt and parameters, so raising the parameters later leaves the stored
//   hashes verifiable; the user's salt member stays empty.
// - empty: one round of SHA-256 over salt, ":" and password (hash_secret), as
//   files written before the member hold. Such a hash still verifies, and the
//   user's next successful login replaces it, as it does an Argon2id hash of
//   weaker parameters than today's.
// One Argon2id computation takes kArgon2idMemLimit of memory and 50 to 150 ms
// of one core, so a whole server's logins must be bounded (see Service::login).
// libsodium is opened at the first call; without it these throw, with the
// loader's reason under "计算密码哈希失败".
#pragma once

#include "store/records.hpp"

#include <cstddef>
#include <string_view>

namespace ovik::sync {

inline constexpr std::string_view kArgon2idMethod = "argon2id";
// 3 passes over 32 MiB: about 100 ms of one core on the 2-core machine it was
// measured on (2 passes over 64 MiB, libsodium's preset, took 170 ms there).
inline constexpr unsigned long long kArgon2idOpsLimit = 3;
inline constexpr size_t kArgon2idMemLimit = size_t{32} << 20;

// Stores `password` on the user as an Argon2id hash with today's parameters.
void set_password(ServerUser& user, std::string_view password);

// Whether `password` is the user's; the old hashes are compared in constant
// time. A method this version does not know throws "不支持的密码哈希方法: <method>".
bool password_matches(const ServerUser& user, std::string_view password);

// True when the stored hash is not Argon2id with today's parameters.
bool password_needs_upgrade(const ServerUser& user);

// Costs what one Argon2id computation costs and keeps nothing: a login for a
// name that does not exist, or one failing on an old hash, then takes as long
// as any other, and the reply time does not tell them apart.
void spend_hashing_time(std::string_view password);

}  // namespace ovik::sync

// Codex's own lock around auth.json. Codex rewrites auth.json (a token
// rotation) while holding an exclusive flock on "auth.lock" in its home and
// waits for it when another program holds it, so every read-modify-write of
// a home's auth.json here holds the same lock. "auth.json.lock" is left alone:
// Codex takes that one without waiting and fails when it is held.
#pragma once

#include <filesystem>
#include <string>

namespace ovik::codex {

// Holds "<home>/auth.lock" for the object's lifetime, waiting until it is free.
// The home folder and the lock file (0666 before the umask, as Codex creates
// it) are made when missing. Re-entrant within one thread: a nested AuthLock on
// the same home (a sync inside a switch) shares the outer hold instead of
// waiting for itself; other threads of this process wait like other processes.
// A wait for another program (Codex) is announced after a second on standard
// error: "提示: 正在等待 {lock file} 释放锁…".
// Throws "锁定 auth.lock 失败: {}" over the OS error.
class AuthLock {
public:
    explicit AuthLock(const std::filesystem::path& codex_home);
    ~AuthLock();
    AuthLock(const AuthLock&) = delete;
    AuthLock& operator=(const AuthLock&) = delete;

private:
    std::string key_;
};

std::filesystem::path auth_lock_path(const std::filesystem::path& codex_home);

}  // namespace ovik::codex

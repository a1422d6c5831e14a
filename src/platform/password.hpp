// Reading a password without putting it on the command line, where the
// process list and the shell history show it to others.
#pragma once

#include <string>

namespace ovik::platform {

// Asks on the controlling terminal with echo off (the prompt and the line
// break after the answer go to the terminal, never to standard output).
// Throws "没有可输入密码的终端，请用 --password-stdin 从标准输入传入密码"
// without one, and "读取密码失败" when the input ends first.
std::string prompt_password(const std::string& prompt);

// Standard input to its end, without one final line break ("\n" or "\r\n").
std::string read_password_from_stdin();

}  // namespace ovik::platform

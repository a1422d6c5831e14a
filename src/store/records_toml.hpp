// TOML forms of the records shared by the store and the server documents
// (internal to src/store).
#pragma once

#include "store/records.hpp"
#include "store/plain_reader.hpp"
#include "store/toml_io.hpp"

namespace ovik {

void write_account_toml(toml_io::Writer& w, const Account& account, std::string_view array_name);
std::vector<Account> read_accounts_toml(const toml_io::Reader& r, std::string_view key);
std::vector<Account> read_accounts_toml(const toml_io::PlainReader& r, std::string_view key);
// `[[key]]` tables of id and removed_at.
void write_removals_toml(toml_io::Writer& w, const std::vector<Removal>& removals, std::string_view key);
std::vector<Removal> read_removals_toml(const toml_io::Reader& r, std::string_view key);
std::vector<Removal> read_removals_toml(const toml_io::PlainReader& r, std::string_view key);
// With an empty prefix the users and sessions are written at the top level.
void write_server_config_toml(toml_io::Writer& w, const ServerConfig& config, std::string_view prefix);
ServerConfig read_server_config_toml(const toml_io::Reader& r);
ServerConfig read_server_config_toml(const toml_io::PlainReader& r);

}  // namespace ovik

/*
 * Gives each test its own database on the shared cluster. The cluster URL comes from the "url"
 * file in the test cluster folder, and a random "t_" name is created through the cluster's own
 * database. The destructor drops that database with FORCE and ignores a failure. admin and exec
 * each open a fresh connection for their one statement.
 */
#include "support/postgres.hpp"

#include "platform/postgres.hpp"
#include "platform/random.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

namespace ovik::test {

std::string pg_cluster_url()
{
    std::ifstream in(std::string(OVIK_TEST_PG_DIR) + "/url");
    std::stringstream text;
    text << in.rdbuf();
    std::string url = text::trim(text.str());
    if (url.empty())
        fail(
            "no PostgreSQL cluster for the tests: run them through ctest, or start one with "
            "scripts/pg_cluster.sh start {}",
            OVIK_TEST_PG_DIR);
    return url;
}

namespace {

std::string random_name()
{
    std::string name = "t_";
    // Eight random bytes give 16 lowercase hex digits, so the name is a valid unquoted identifier.
    for (unsigned char c : platform::random_bytes(8)) name += fmt::format("{:02x}", c);
    return name;
}

}  // namespace

TestDatabase::TestDatabase() : name_(random_name())
{
    std::string cluster = pg_cluster_url();
    // The name replaces "postgres"; 9 is the length of "/postgres", so the '?' and its query stay:
    // ".../postgres?host=x" becomes ".../t_<hex>?host=x".
    size_t path = cluster.find("/postgres?");
    if (path == std::string::npos) fail("unexpected cluster URL: {}", cluster);
    url_ = cluster.substr(0, path) + "/" + name_ + cluster.substr(path + 9);
    admin(fmt::format("CREATE DATABASE {}", name_));
}

TestDatabase::~TestDatabase()
{
    try {
        admin(fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", name_));
    } catch (const Error&) {
        // The cluster is removed at the end of the run anyway.
    }
}

void TestDatabase::admin(const std::string& sql) const
{
    platform::PgConnection(pg_cluster_url()).exec(sql.c_str());
}

void TestDatabase::exec(const std::string& sql) const
{
    platform::PgConnection(url_).exec(sql.c_str());
}

}  // namespace ovik::test

// What of a database URL reaches messages, and what a connection reports when it cannot connect.
#include "platform/postgres.hpp"

#include "util/error.hpp"

#include <gtest/gtest.h>

using namespace ovik;

TEST(DatabaseUrl, PasswordsAreMasked)
{
    struct Case {
        const char* url;
        const char* shown;
    };
    const Case cases[] = {
        {"postgresql://ovik:s3cret@db.example:5432/ovik", "postgresql://ovik:***@db.example:5432/ovik"},
        {"postgres://ovik:p@ss@db/ovik?sslmode=require", "postgres://ovik:***@db/ovik?sslmode=require"},
        {"postgresql://ovik@db/ovik", "postgresql://ovik@db/ovik"},
        {"postgresql:///ovik?host=/run/pg&password=s3cret&port=5",
         "postgresql:///ovik?host=/run/pg&password=***&port=5"},
        {"host=db user=ovik password=s3cret dbname=ovik", "host=db user=ovik password=*** dbname=ovik"},
        {"postgresql://db/ovik?passwordless=1", "postgresql://db/ovik?passwordless=1"},
    };
    for (const Case& c : cases) EXPECT_EQ(platform::mask_database_url(c.url), c.shown) << c.url;
}

TEST(DatabaseUrl, FailedConnectionsNameTheMaskedUrl)
{
    const std::string url = "postgresql://ovik:hunter2@/ovik?host=/nonexistent-ovik-socket&port=1";
    try {
        platform::PgConnection conn(url, 2);
        ADD_FAILURE() << "connected";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "无法连接数据库: postgresql://ovik:***@/ovik?host=/nonexistent-ovik-socket&port=1");
        EXPECT_EQ(e.report().find("hunter2"), std::string::npos) << e.report();
        EXPECT_NE(e.chain().back().find("nonexistent-ovik-socket"), std::string::npos) << e.report();
    }
}

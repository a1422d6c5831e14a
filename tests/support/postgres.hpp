// PostgreSQL for the tests: the test run's one throw-away cluster (started by
// the CTest fixture, scripts/pg_cluster.sh) and a database of its own per test,
// so tests running side by side never see each other's tables or notifications.
#pragma once

#include <string>

namespace ovik::test {

// The cluster's URL (its "postgres" database); throws when no cluster runs.
std::string pg_cluster_url();

// A new, empty database, dropped with the object (its connections ended first).
class TestDatabase {
public:
    TestDatabase();
    ~TestDatabase();
    TestDatabase(const TestDatabase&) = delete;
    TestDatabase& operator=(const TestDatabase&) = delete;

    const std::string& url() const { return url_; }
    const std::string& name() const { return name_; }
    // Runs `sql` in the cluster's "postgres" database (ALTER DATABASE, ending connections).
    void admin(const std::string& sql) const;
    // Runs `sql` in this database.
    void exec(const std::string& sql) const;

private:
    std::string name_;
    std::string url_;
};

}  // namespace ovik::test

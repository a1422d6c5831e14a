/*
 * Checks the fast session metadata line reader against a full JSON parse of the same line.
 * reference() applies the rules with nlohmann::json. The line must be one object whose type is
 * session_meta and whose payload is an object with a string id. Other payload fields are kept only
 * when they are strings. Every line in the long list, whether valid, duplicated, escaped or
 * malformed, must give the same result from both.
 */
#include "session/meta_line.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

using namespace ovik::session;
using nlohmann::json;

namespace {

// What a full JSON parser makes of the line: the reference the fast reader
// must agree with.
std::optional<SessionMetaFields> reference(std::string_view line)
{
    // This is the non-throwing overload, so a parse error yields a discarded value instead of an
    // exception. Trailing non-space text after the object is a parse error.
    json v = json::parse(line.begin(), line.end(), nullptr, false);
    if (v.is_discarded() || !v.is_object()) return std::nullopt;
    auto type = v.find("type");
    if (type == v.end() || *type != "session_meta") return std::nullopt;
    auto p = v.find("payload");
    if (p == v.end() || !p->is_object()) return std::nullopt;
    auto text = [&](const char* key) -> std::optional<std::string> {
        auto it = p->find(key);
        if (it == p->end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto id = text("id");
    if (!id) return std::nullopt;
    // Fields follow the order of SessionMetaFields: id, timestamp, cwd, model provider, source,
    // cli version.
    return SessionMetaFields{
        *id, text("timestamp"), text("cwd"), text("model_provider"), text("source"), text("cli_version")};
}

TEST(SessionMetaLine, AgreesWithAFullParser)
{
    const std::string meta = R"({"type":"session_meta","payload":{"id":"a","cwd":"/w","source":"cli"}})";
    // Repeated type, payload, id and cwd keys check that the fast reader settles duplicates as the
    // full parser does. Later lines cover bad and lone-surrogate escapes, raw tabs, malformed or
    // overflowing numbers, bad literals, trailing commas and trailing text.
    const std::vector<std::string> lines{
        meta,
        "  " + meta + " \t",
        R"({"timestamp":"t","type":"session_meta","payload":{"id":"a","timestamp":"2025-01-01T00:00:00Z","cwd":"/w","model_provider":"openai","source":"cli","cli_version":"0.169.0","base_instructions":{"text":"x\ny \"q\" \u00e9 \ud83d\ude00 \\ \/ \b\f\r\t"},"n":[1,-0,2.5e-3,1E+2,true,false,null,{},[]]}})",
        R"({"typ\u0065":"session_meta","payload":{"\u0069d":"esc\u00e9ped"}})",
        R"({"type":"session_meta","type":1,"payload":{"id":"a"}})",
        R"({"type":1,"type":"session_meta","payload":{"id":"a"}})",
        R"({"type":"session_meta","payload":{"id":"a"},"payload":5})",
        R"({"type":"session_meta","payload":5,"payload":{"id":"b"}})",
        R"({"type":"session_meta","payload":{"id":"a","id":7}})",
        R"({"type":"session_meta","payload":{"id":"a","cwd":"/w","cwd":null}})",
        R"({"type":"session_meta","payload":{"id":5}})",
        R"({"type":"session_meta","payload":{"cwd":"/w"}})",
        R"({"type":"session_meta"})",
        R"({"type":"event_msg","payload":{"id":"a"}})",
        R"({"type":"session_meta","payload":{"id":""}})",
        R"({"type":"session_meta","payload":{"id":"a"}} x)",
        R"({"type":"session_meta","payload":{"id":"a"}}{})",
        R"({"type":"session_meta","payload":{"id":"a"},})",
        R"({"type":"session_meta","payload":{"id":"a"})",
        R"({"type":"session_meta","payload":{"id":"a\x"}})",
        R"({"type":"session_meta","payload":{"id":"\ud800"}})",
        R"({"type":"session_meta","payload":{"id":"\udc00\ud800"}})",
        R"({"type":"session_meta","payload":{"id":"\u12"}})",
        "{\"type\":\"session_meta\",\"payload\":{\"id\":\"a\tb\"}}",
        R"({"type":"session_meta","payload":{"id":"a","n":01}})",
        R"({"type":"session_meta","payload":{"id":"a","n":1.}})",
        R"({"type":"session_meta","payload":{"id":"a","n":-}})",
        R"({"type":"session_meta","payload":{"id":"a","n":1e}})",
        R"({"type":"session_meta","payload":{"id":"a","n":1e999}})",
        R"({"type":"session_meta","payload":{"id":"a","n":99999999999999999999999}})",
        R"({"type":"session_meta","payload":{"id":"a","n":tru}})",
        R"({"type":"session_meta","payload":{"id":"a","n":[1,]}})",
        R"({"type":"session_meta","payload":{"id":"a","n":{"k"}}})",
        R"({"type":"session_meta","payload":{"id":"a"},"x":[[[[[[{"deep":[]}]]]]]]})",
        R"(["session_meta"])",
        R"("session_meta")",
        "",
        "{",
        "garbage",
    };
    for (const auto& line : lines) EXPECT_EQ(parse_session_meta_line(line), reference(line)) << line;
}

TEST(SessionMetaLine, DeepNestingIsNotMetadata)
{
    // Here 5000 nested arrays sit outside the payload, and the fast reader refuses the line. The
    // six-level case in the agreement test must still parse.
    std::string deep = R"({"type":"session_meta","payload":{"id":"a"},"x":)" + std::string(5000, '[') +
                       std::string(5000, ']') + "}";
    EXPECT_EQ(parse_session_meta_line(deep), std::nullopt);
}

}  // namespace

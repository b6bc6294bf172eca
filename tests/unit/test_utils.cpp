/*
 * Checks UUID generation and text validation, the host name lookup, the relay URL built from a
 * context's domain and port, and XML escaping for element text and for attribute values.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstddef>

#include "base/context.h"
#include "sqlite3x/sqlite3x.hpp"
#include "utils.h"

namespace {

TEST(Uuid, GeneratedIdsAreLowerCaseAndValid) {
  const std::string a = generate_uuid(), b = generate_uuid();
  EXPECT_NE(a, b);
  for (const std::string& id : {a, b}) {
    SCOPED_TRACE(id);
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t i = 0; i < id.size(); ++i) {
      // Hyphens sit at indexes 8, 13, 18 and 23, splitting the 36 characters into 8-4-4-4-12
      // groups. Every other character must be a digit or a lower-case hex letter.
      if (i == 8 || i == 13 || i == 18 || i == 23)
        EXPECT_EQ(id[i], '-');
      else
        EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(id[i])) || (id[i] >= 'a' && id[i] <= 'f'));
    }
    EXPECT_EQ(id[14], '4');  // version 4: random
    EXPECT_TRUE(is_valid_uuid(id));
  }
}

TEST(Uuid, ValidityFollowsTheTextForm) {
  std::string upper = generate_uuid();
  // Validation takes upper-case hex, although generation only produces lower case.
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  EXPECT_TRUE(is_valid_uuid(upper));

  const std::string good = "0123abcd-4567-89ef-ABCD-0123456789ab";
  EXPECT_TRUE(is_valid_uuid(good));
  const std::string bad[] = {
      "",
      good.substr(1),                          // 35 characters
      good + "0",                              // 37 characters
      "{" + good + "}",                        // braces
      "0123abcg-4567-89ef-ABCD-0123456789ab",  // non-hex
      "0123abc-d4567-89ef-ABCD-0123456789ab",  // hyphen out of place
      good + std::string(1, '\0') + "junk",    // a NUL must not hide a tail
  };
  // Each text is refused, which shows that validation checks the exact length, the hyphen
  // positions and every digit. Nothing after an embedded NUL is ignored.
  for (const std::string& text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(is_valid_uuid(text));
  }
}

TEST(HostName, GivesANonEmptyName) {
  // Qualified or plain depends on the resolver; either way a name comes back.
  const std::string name = get_host_name();
  EXPECT_FALSE(name.empty());
  EXPECT_EQ(name.find('\0'), std::string::npos);
}

TEST(RelayUrl, JoinsTheContextFieldsUnchanged) {
  std::string body;
  sqlite3x::sqlite3_connection connection;  // closed: the relay address never touches it
  auto relay_url = [&](const std::string& domain, const std::string& port) {
    session_storage storage(600);
    // Of the context's fields, only the domain and port reach the relay URL.
    context ctx(connection, storage, "", domain, body, body, port);
    return get_relay_url(ctx);
  };
  EXPECT_EQ(relay_url("sso.example.org", "1180"), "http://sso.example.org:1180/relay");
  EXPECT_EQ(relay_url("host.", " 80 "), "http://host.: 80 /relay");
  EXPECT_EQ(relay_url("", ""), "http://:/relay");
}

TEST(XmlEscape, ContentLeavesQuotesAttributeEscapesThem) {
  const std::string text = "<a href=\"x?p=1&q='2'\">&amp;</a>";
  // Both functions escape <, > and &, including the '&' of an existing entity. Double quotes are
  // escaped only for attributes, and single quotes by neither.
  EXPECT_EQ(xml_escape(text), "&lt;a href=\"x?p=1&amp;q='2'\"&gt;&amp;amp;&lt;/a&gt;");
  EXPECT_EQ(xml_attribute_escape(text),
            "&lt;a href=&quot;x?p=1&amp;q='2'&quot;&gt;&amp;amp;&lt;/a&gt;");
  EXPECT_EQ(xml_escape("plain text"), "plain text");
}

}  // namespace

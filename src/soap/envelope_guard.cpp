#include "soap/envelope_guard.h"

#include <cstring>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace {

const char too_deep[] = "Envelope nested too deeply";
const char too_many_names[] = "Too many attribute names in the envelope";
const char too_many_namespaces[] = "Too many namespace declarations in scope";
const char too_many_references[] = "Too many id or href references in the envelope";
const char name_too_long[] = "Element or attribute name too long";

// The engine's notion of white space: every byte up to the space.
bool blank(char c) { return static_cast<unsigned char>(c) <= ' '; }

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// "xmlns" and "xmlns:p"; any other name so begun is counted with them, which
// costs a real request nothing.
bool is_namespace_declaration(std::string_view name) { return starts_with(name, "xmlns"); }

bool is_reference(std::string_view name) {
  const std::size_t colon = name.rfind(':');
  const std::string_view local = colon == std::string_view::npos ? name : name.substr(colon + 1);
  return local == "id" || local == "href" || local == "ref";
}

// One pass over the text, tag by tag; counts what the limits bound and stops at
// the first one passed. Marks up only as much XML as the engine's reader does.
class scan {
 public:
  explicit scan(const std::string& text) : at(text.data()), end(text.data() + text.size()) {}

  const char* run() {
    while ((at = static_cast<const char*>(std::memchr(at, '<', end - at))) != nullptr) {
      ++at;
      const std::string_view rest(at, end - at);
      if (starts_with(rest, "!--")) {
        skip_past("-->");
      } else if (starts_with(rest, "![CDATA[")) {
        skip_past("]]>");
      } else if (starts_with(rest, "?")) {
        skip_past("?>");
      } else if (starts_with(rest, "!")) {
        skip_past(">");
      } else if (starts_with(rest, "/")) {
        skip_past(">");
        close_element();
      } else if (const char* refusal = start_tag()) {
        return refusal;
      }
      if (at == nullptr) break;
    }
    return nullptr;
  }

 private:
  // Moves past the next `marker`; null when there is none.
  void skip_past(const char* marker) {
    const std::string_view rest(at, end - at);
    const std::size_t found = rest.find(marker);
    at = found == std::string_view::npos ? nullptr : at + found + std::strlen(marker);
  }

  // Reads up to a blank, '>', '/' or (for attributes) '='.
  std::string_view name(bool attribute) {
    const char* start = at;
    while (at < end && !blank(*at) && *at != '>' && *at != '/' && !(attribute && *at == '='))
      ++at;
    return std::string_view(start, at - start);
  }

  void skip_blanks() {
    while (at < end && blank(*at)) ++at;
  }

  void skip_value() {
    if (at < end && (*at == '"' || *at == '\'')) {
      const char* closing = static_cast<const char*>(std::memchr(at + 1, *at, end - at - 1));
      at = closing ? closing + 1 : end;
      return;
    }
    while (at < end && !blank(*at) && *at != '>') ++at;
  }

  void close_element() {
    if (open.empty()) return;
    in_scope -= open.back();
    open.pop_back();
  }

  const char* start_tag() {
    if (name(false).size() > max_name_length) return name_too_long;
    if (open.size() >= max_envelope_depth) return too_deep;
    std::size_t declared = 0;
    for (;;) {
      skip_blanks();
      if (at >= end) return nullptr;
      if (*at == '>') {
        ++at;
        open.push_back(declared);
        return nullptr;
      }
      if (*at == '/') {
        ++at;
        if (at < end && *at == '>') {
          ++at;
          in_scope -= declared;
          return nullptr;
        }
        continue;
      }
      const std::string_view attribute = name(true);
      if (attribute.empty()) {  // a stray '='
        ++at;
        continue;
      }
      if (attribute.size() > max_name_length) return name_too_long;
      skip_blanks();
      if (at < end && *at == '=') {
        ++at;
        skip_blanks();
        skip_value();
      }
      if (attribute_names.insert(attribute).second && attribute_names.size() > max_attribute_names)
        return too_many_names;
      if (is_namespace_declaration(attribute)) {
        ++declared;
        if (++in_scope > max_namespaces_in_scope) return too_many_namespaces;
      } else if (is_reference(attribute) && ++references > max_references) {
        return too_many_references;
      }
    }
  }

  const char* at;
  const char* const end;
  std::vector<std::size_t> open;  // namespace declarations of each open element
  std::size_t in_scope = 0;
  std::size_t references = 0;
  std::unordered_set<std::string_view> attribute_names;
};

}  // namespace

const char* envelope_refusal(const std::string& text) { return scan(text).run(); }

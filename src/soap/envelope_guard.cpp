#include "soap/envelope_guard.h"

#include <cctype>
#include <cstring>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace envelope_refusals {
const char too_deep[] = "Envelope nested too deeply";
const char too_many_elements[] = "Too many elements in the envelope";
const char too_many_names[] = "Too many attribute names in the envelope";
const char too_many_attributes[] = "Too many attributes in the envelope";
const char too_many_namespaces[] = "Too many namespace declarations in scope";
const char multi_reference[] = "Multi-reference encoding (id, href or ref attributes) is not accepted";
const char name_too_long[] = "Element or attribute name too long";
const char not_plain_xml[] = "Request body is not a plain XML document";
const char declaration[] = "Document type declarations are not accepted";
const char bad_comment[] = "Unterminated or malformed comment";
const char bad_cdata[] = "Unterminated or malformed CDATA section";
const char bad_instruction[] = "Unterminated or malformed processing instruction";
const char bad_tag[] = "Malformed tag";
const char bad_utf8[] = "Malformed UTF-8 sequence";
const char bad_reference[] = "Malformed entity or character reference";
}  // namespace envelope_refusals

namespace {

using namespace envelope_refusals;

// The engine's notion of white space: every byte up to the space.
bool blank(char c) { return static_cast<unsigned char>(c) <= ' '; }

// True when `c` is one of the characters of `set` (never for the NUL byte).
bool one_of(char c, const char* set) { return c != '\0' && std::strchr(set, c) != nullptr; }

// What may appear in an element or attribute name. Anything else where a name
// is due makes the tag one the engine may read differently.
bool name_byte(char c) { return !blank(c) && !one_of(c, "<>/=\"'"); }

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// "xmlns" and "xmlns:p"; any other name so begun is counted with them, which
// costs a real request nothing.
bool is_namespace_declaration(std::string_view name) { return starts_with(name, "xmlns"); }

bool same_letters(std::string_view text, std::string_view lower_case) {
  if (text.size() != lower_case.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != lower_case[i]) return false;
  return true;
}

bool is_reference_name(std::string_view local) {
  return same_letters(local, "id") || same_letters(local, "href") || same_letters(local, "ref");
}

// id, href and ref with any prefix (the SOAP 1.2 forms are enc:id and enc:ref),
// and in any case, so that the refusal does not rest on how the engine compares
// names; no client sends any of them.
// A declaration of a prefix so named ("xmlns:id", "xmlns:ref") refers to
// nothing and passes. That holds while the prefix xmlns itself stays unbound:
// bound to the encoding namespace it would make "xmlns:id" read as enc:id. So
// any name ending in xmlns after a colon ("xmlns:xmlns", which no document may
// hold) counts as a reference.
bool is_reference(std::string_view name) {
  const std::size_t colon = name.rfind(':');
  if (colon == std::string_view::npos) return is_reference_name(name);
  const std::string_view prefix = name.substr(0, colon), local = name.substr(colon + 1);
  if (same_letters(local, "xmlns")) return true;
  return prefix != "xmlns" && is_reference_name(local);
}

bool reference_byte(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || one_of(c, "#_.:-") ||
         static_cast<unsigned char>(c) >= 0x80;
}

// The engine reads a reference ("&amp;", "&#60;") on past bytes that cannot
// belong to it, and so can swallow the '<' or quote that ends the text or
// value: each '&' in [from, to) must start a name closed by ';' there. Linear,
// since no name runs past the next '&'.
bool references_closed(const char* from, const char* to) {
  while ((from = static_cast<const char*>(std::memchr(from, '&', to - from))) != nullptr) {
    const char* name = ++from;
    while (from < to && reference_byte(*from)) ++from;
    if (from == name || from >= to || *from != ';') return false;
  }
  return true;
}

// The engine would take the text as an attachment (MIME, DIME) or as an HTTP
// message (header block, chunks) unless, past a byte order mark and white
// space, it begins with markup.
bool plain_xml(std::string_view text) {
  if (starts_with(text, "\xEF\xBB\xBF")) text.remove_prefix(3);
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && text[first] == '<';
}

// The engine decodes a byte from 0xE0 up followed by a continuation byte as a
// sequence of up to six bytes without looking at the ones after the second: a
// '<' or quote among them vanishes into the character. Checked at every byte,
// so that it holds wherever the engine's decoding happens to start.
bool swallows_ascii(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    const unsigned lead = byte(i);
    if (lead < 0xE0 || (byte(i + 1) & 0xC0) != 0x80) continue;
    const std::size_t swallowed = lead < 0xF0 ? 1 : lead < 0xF8 ? 2 : lead < 0xFC ? 3 : 4;
    for (std::size_t k = i + 2; k < i + 2 + swallowed && k < text.size(); ++k)
      if (byte(k) < 0x80) return true;
  }
  return false;
}

// One pass over the text, tag by tag; counts what the limits bound and stops at
// the first one passed, or at the first construct whose end it cannot be sure
// the engine sees where it does.
class scan {
 public:
  explicit scan(const std::string& text) : at(text.data()), end(text.data() + text.size()) {}

  const char* run() {
    for (;;) {
      const char* text = at;
      at = static_cast<const char*>(std::memchr(at, '<', end - at));
      if (!references_closed(text, at ? at : end)) return bad_reference;
      if (at == nullptr) return nullptr;
      ++at;
      const std::string_view rest(at, end - at);
      const char* refusal = nullptr;
      if (starts_with(rest, "!--")) {
        // The engine ends a comment at its first "--", then at the next '>'.
        refusal = skip_past(3, "--", bad_comment);
      } else if (starts_with(rest, "![CDATA[")) {
        refusal = skip_past(8, "]]", bad_cdata);
      } else if (starts_with(rest, "!")) {
        refusal = declaration;
      } else if (starts_with(rest, "?")) {
        refusal = instruction();
      } else if (starts_with(rest, "/")) {
        refusal = end_tag();
      } else {
        refusal = start_tag();
      }
      if (refusal) return refusal;
    }
  }

 private:
  // Moves past `marker` and the '>' that must follow it at once, searching from
  // `skip` bytes on.
  const char* skip_past(std::size_t skip, std::string_view marker, const char* refusal) {
    const std::string_view rest(at + skip, end - at - skip);
    const std::size_t found = rest.find(marker);
    if (found == std::string_view::npos || found + marker.size() >= rest.size() ||
        rest[found + marker.size()] != '>')
      return refusal;
    at += skip + found + marker.size() + 1;
    return nullptr;
  }

  // The engine ends an instruction at its first '?', then at the next '>': one
  // plainly "<?...?>" with no '<' or '>' inside ends there whichever way it is read.
  const char* instruction() {
    ++at;
    while (at < end && *at != '?' && *at != '<' && *at != '>') ++at;
    if (end - at < 2 || at[0] != '?' || at[1] != '>') return bad_instruction;
    at += 2;
    return nullptr;
  }

  std::string_view name() {
    const char* start = at;
    while (at < end && name_byte(*at)) ++at;
    return std::string_view(start, at - start);
  }

  void skip_blanks() {
    while (at < end && blank(*at)) ++at;
  }

  // "</name>", white space allowed before the '>'.
  const char* end_tag() {
    ++at;
    if (name().empty()) return at < end ? bad_tag : nullptr;
    skip_blanks();
    if (at >= end) return nullptr;
    if (*at != '>') return bad_tag;
    ++at;
    if (!open.empty()) {
      in_scope -= open.back();
      open.pop_back();
    }
    return nullptr;
  }

  const char* start_tag() {
    const std::string_view element = name();
    if (element.size() > max_xml_name_length) return name_too_long;
    if (at < end && (element.empty() || !(blank(*at) || *at == '>' || *at == '/'))) return bad_tag;
    if (open.size() >= max_envelope_depth) return too_deep;
    if (++elements > max_elements) return too_many_elements;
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
        if (end - at < 2) return nullptr;
        if (at[1] != '>') return bad_tag;
        at += 2;
        in_scope -= declared;
        return nullptr;
      }
      const std::string_view attribute = name();
      if (attribute.size() > max_xml_name_length) return name_too_long;
      if (attribute.empty()) return bad_tag;
      if (is_reference(attribute)) return multi_reference;
      // Every attribute is name="value" or name='value'.
      skip_blanks();
      if (at >= end) return nullptr;
      if (*at != '=') return bad_tag;
      ++at;
      skip_blanks();
      if (at >= end) return nullptr;
      if (*at != '"' && *at != '\'') return bad_tag;
      const char* closing = static_cast<const char*>(std::memchr(at + 1, *at, end - at - 1));
      if (!references_closed(at + 1, closing ? closing : end)) return bad_reference;
      at = closing ? closing + 1 : end;

      if (++attributes > max_attributes) return too_many_attributes;
      if (attribute_names.insert(attribute).second && attribute_names.size() > max_attribute_names)
        return too_many_names;
      if (is_namespace_declaration(attribute)) {
        ++declared;
        if (++in_scope > max_namespaces_in_scope) return too_many_namespaces;
      }
    }
  }

  const char* at;
  const char* const end;
  std::vector<std::size_t> open;  // namespace declarations of each open element
  std::size_t in_scope = 0;
  std::size_t elements = 0;
  std::size_t attributes = 0;
  std::unordered_set<std::string_view> attribute_names;
};

}  // namespace

const char* envelope_refusal(const std::string& text) {
  if (!plain_xml(text)) return not_plain_xml;
  if (swallows_ascii(text)) return bad_utf8;
  return scan(text).run();
}

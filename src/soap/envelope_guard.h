#ifndef VELK_SOAP_ENVELOPE_GUARD_H
#define VELK_SOAP_ENVELOPE_GUARD_H

// A single cheap pass over a request text that refuses, before the SOAP engine
// sees them, the shapes the engine reads in time or memory out of proportion to
// their size:
// - multi-reference encoding: an attribute named id, href or ref, with any
//   prefix and in any case (SOAP 1.1 id/href, SOAP 1.2 enc:id/enc:ref). The
//   engine reads an element with an id whole even where the operation does not
//   define it, and copies it for every reference, so that a megabyte can be
//   read as a gigabyte. The service is document/literal: no client sends them.
//   A namespace declaration is no reference whatever prefix it declares
//   ("xmlns:id"), but one that binds the prefix xmlns itself is refused as
//   one, since it could make such declarations read as enc:id.
// - attribute names: the engine keeps every attribute name it has met in the
//   request (namespace declarations included) in one list, searched from the
//   start for each attribute and walked again at the start of every element,
//   so each attribute costs in proportion to the names met so far;
// - elements and attributes: each costs the engine far more than the same
//   bytes of text (an attribute about as much as an element), so a request
//   made of little else costs several times a plain one of its size;
// - namespace declarations in scope: every prefix lookup walks all of them.
// Nesting depth and name length are bounded as well. The limits are well above
// any legitimate request (those hold a few dozen elements at most, carry at most
// five attributes, all namespace declarations, and nest a few levels deep), and
// low enough that what they let through costs less than three times a plain
// envelope of the same size (bench/hostile_envelopes.py).
//
// The counts only hold if the pass reads the text the way the engine will, so
// it fails closed: whatever it cannot follow to its end exactly as the engine
// does is refused rather than let through. That is any framing other than a
// bare XML document (the engine would also read MIME and DIME attachments and
// an HTTP header block placed in the body), a document type declaration, a
// comment, CDATA section or processing instruction that is unterminated or
// that the engine would end elsewhere than at its proper close, a tag that is
// not plainly shaped, and a cut-short UTF-8 sequence or entity reference,
// whose decoding makes the engine swallow the markup byte after it.

#include <cstddef>
#include <string>

// Elements open at once.
const std::size_t max_envelope_depth = 128;
// Elements in the whole request (the largest operation takes a dozen).
const std::size_t max_elements = 1024;
// Different attribute names (as written, "xmlns:..." included) in the whole request.
const std::size_t max_attribute_names = 16;
// Attributes (namespace declarations included) in the whole request.
const std::size_t max_attributes = 256;
// Namespace declarations in scope at any point.
const std::size_t max_namespaces_in_scope = 16;
// Bytes in one element or attribute name, prefix included.
const std::size_t max_xml_name_length = 512;

// The reasons envelope_refusal gives.
namespace envelope_refusals {
extern const char too_deep[];
extern const char too_many_elements[];
extern const char too_many_names[];
extern const char too_many_attributes[];
extern const char too_many_namespaces[];
extern const char multi_reference[];
extern const char name_too_long[];
extern const char not_plain_xml[];
extern const char declaration[];
extern const char bad_comment[];
extern const char bad_cdata[];
extern const char bad_instruction[];
extern const char bad_tag[];
extern const char bad_utf8[];
extern const char bad_reference[];
}  // namespace envelope_refusals

// Null when `text` is a plain XML document (after an optional UTF-8 byte order
// mark and white space, it begins with '<') that keeps within every limit and
// whose markup the pass could follow; else the reason to refuse it (a fault
// string). A text cut short inside a tag is left for the engine to refuse.
const char* envelope_refusal(const std::string& text);

#endif

#ifndef VELK_SOAP_ENVELOPE_GUARD_H
#define VELK_SOAP_ENVELOPE_GUARD_H

// A single cheap pass over a request text that refuses the shapes the SOAP
// engine reads in time growing with the square of their count, before the
// engine sees them:
// - attribute names: the engine keeps every attribute name it has met in the
//   request (namespace declarations included) in one list, searched from the
//   start for each attribute and walked again at the start of every element;
// - namespace declarations in scope: every prefix lookup walks all of them;
// - id, href and ref attributes: kept in a table of a fixed number of buckets.
// Nesting depth and name length are bounded as well. The limits are well above
// any legitimate request (those carry a handful of attribute names and
// namespaces and nest a few levels deep), and low enough that what they let
// through reads in linear time, at most about twice the time of the same
// markup without it (bench/hostile_envelopes.py).

#include <cstddef>
#include <string>

// Elements open at once.
const std::size_t max_envelope_depth = 128;
// Different attribute names (as written, "xmlns:..." included) in the whole request.
const std::size_t max_attribute_names = 32;
// Namespace declarations in scope at any point.
const std::size_t max_namespaces_in_scope = 16;
// Attributes named id, href or ref (with any prefix) in the whole request.
const std::size_t max_references = 256;
// Bytes in one element or attribute name, prefix included.
const std::size_t max_name_length = 512;

// Null when `text` keeps within every limit, else the reason to refuse it (a
// fault string). Text that is not well-formed is left for the engine to refuse.
const char* envelope_refusal(const std::string& text);

#endif

#!/usr/bin/env python3
"""Turns the WSDL that soapcpp2 writes into the C++ source of the served description.

The generator's own output stays the source of truth for every operation,
message and element, so the served text cannot drift from the dispatcher.
This step only lays the schema out the way our clients know it:
  - the named complex types first, then the global elements, then the
    operation elements in interface order, then the response elements that
    are typed by a named complex type;
  - a response whose type is not one of the named types gets its type inline
    (soapcpp2 2.8 gives every response struct a named type of its own);
  - message parts are called "parameters";
  - the HTTP binding namespace, which nothing uses, is not declared;
  - the service documentation is one line.
Everything after the endpoint's opening quote is cut off: the program appends
the endpoint and a fixed tail at run time.

Usage: make_wsdl_source.py INPUT.wsdl OUTPUT.cpp
"""

import re
import sys

ADDRESS = '<SOAP:address location="'
DELIMITER = 'velkwsdl'
INDENT = '    '  # indentation of the schema's children


class Item:
    def __init__(self, lines, comment=None):
        self.lines = lines
        self.comment = comment

    @property
    def head(self):
        return self.lines[0].strip()

    def attr(self, name):
        m = re.search(r'\b%s="([^"]*)"' % name, self.lines[0])
        return m.group(1) if m else None


def fail(message):
    sys.exit('make_wsdl_source: ' + message)


def parse_children(lines):
    """Splits the schema body into its child declarations, each with the comment before it."""
    items, comment, i = [], None, 0
    while i < len(lines):
        line = lines[i]
        if not line.strip():
            i += 1
            continue
        if not line.startswith(INDENT) or line.startswith(INDENT + ' '):
            fail('unexpected schema line: ' + line)
        text = line.strip()
        if text.startswith('<!--'):
            comment = text
            i += 1
            continue
        tag = re.match(r'<(\w+)', text).group(1)
        end = i
        if not re.match(r'<\w+[^>]*/>', text):
            closing = INDENT + '</%s>' % tag
            while lines[end] != closing:
                end += 1
                if end == len(lines):
                    fail('unterminated ' + text)
        items.append(Item(lines[i:end + 1], comment))
        comment = None
        i = end + 1
    return items


def restructure_schema(body):
    items = parse_children(body)
    # soapcpp2 follows every "response element and type" with that type; the
    # other uncommented complex types are the interface's own named types.
    paired = {id(items[n + 1]) for n, it in enumerate(items)
              if it.comment and 'operation response element and type' in it.comment}
    named = [it for it in items
             if it.head.startswith('<complexType') and it.comment is None and id(it) not in paired]
    named_names = {it.attr('name') for it in named}
    globals_ = []
    operations = []
    typed_responses = []
    i = 0
    while i < len(items):
        it = items[i]
        if it.comment is None:
            if it.head.startswith('<element'):
                globals_.append(it)
            elif not it.head.startswith('<complexType'):
                fail('unexpected declaration ' + it.head)
            i += 1
            continue
        if 'operation response element and type' in it.comment:
            type_item = items[i + 1]
            name = it.attr('name')
            if type_item.attr('name') != name or type_item.comment is not None:
                fail('response type of %s not found' % name)
            if name in named_names:
                typed_responses.append(it)
            else:
                inner = type_item.lines[1:-1]
                operations.append(Item(
                    [INDENT + '<element name="%s">' % name, INDENT + '  <complexType>']
                    + inner + [INDENT + '  </complexType>', INDENT + '</element>'],
                    '<!-- operation response element -->'))
            i += 2
            continue
        # A response typed by one of the named types is also declared as a
        # global element; it is kept once, with the other typed responses.
        if it.head.startswith('<element') and it.attr('type') in {'velk:' + n for n in named_names}:
            typed_responses.append(it)
        else:
            operations.append(it)
        i += 1

    typed_names = {it.attr('name') for it in typed_responses}
    globals_ = [it for it in globals_ if it.attr('name') not in typed_names]
    out = []
    for it in named + globals_ + operations:
        if it.comment:
            out.append(INDENT + it.comment)
        out.extend(it.lines)
    for it in typed_responses:
        out.append(INDENT + '<!-- operation response element -->')
        out.extend(it.lines)
    return out


def transform(wsdl):
    lines = wsdl.split('\n')
    lines = [l for l in lines if not l.strip().startswith('xmlns:HTTP=')]
    try:
        start = next(n for n, l in enumerate(lines) if l.strip().startswith('<import namespace=')) + 1
        end = lines.index('  </schema>')
    except (StopIteration, ValueError):
        fail('schema not found')
    lines[start:end] = restructure_schema(lines[start:end])
    text = '\n'.join(lines)
    text = text.replace('<part name="Body"', '<part name="parameters"')
    text = text.replace('parts="Body"', 'parts="parameters"')
    text = re.sub(r'<documentation>\s*(.*?)\s*</documentation>', r'<documentation>\1</documentation>',
                  text, flags=re.S)

    at = text.find(ADDRESS)
    if at < 0:
        fail('no SOAP address')
    tail = text[at + len(ADDRESS):]
    if not re.fullmatch(r'[^"]*"/>\s*</port>\s*</service>\s*</definitions>\s*', tail):
        fail('unexpected text after the SOAP address')
    return text[:at + len(ADDRESS)]


def main():
    if len(sys.argv) != 3:
        fail('usage: make_wsdl_source.py INPUT.wsdl OUTPUT.cpp')
    with open(sys.argv[1], encoding='utf-8') as f:
        head = transform(f.read())
    if ')' + DELIMITER + '"' in head:
        fail('description contains the raw-string delimiter')
    with open(sys.argv[2], 'w', encoding='utf-8') as f:
        f.write('// Made at build time from the WSDL that soapcpp2 writes; not kept in the source tree.\n')
        f.write('extern const char velk_wsdl_head[];\n')
        f.write('const char velk_wsdl_head[] = R"%s(%s)%s";\n' % (DELIMITER, head, DELIMITER))


if __name__ == '__main__':
    main()

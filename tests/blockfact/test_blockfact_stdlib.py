"""Records of the standard library's modules: one record per module, holding
its top-level names with info bytes made from their source, written and read
back through the serializer."""

import ast
import glob
import os

import pytest

import _bfimporter as n
import tervan.blockfact as bf
from vornbase import location

STDLIB = '/usr/lib/python3.11'


def names_of(tree, text):
    """Top-level names of a module with info bytes from their source text."""
    lines = text.splitlines(True)

    def segment(node):
        if node.lineno == node.end_lineno:
            return lines[node.lineno - 1].encode()[node.col_offset:node.end_col_offset].decode('utf-8', 'replace')
        return ast.get_source_segment(text, node)

    out = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            bases = ', '.join(segment(b) or '' for b in node.bases)
            out[node.name] = (':c%s(%s)' % (node.name, bases)).encode()
        elif isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            out[node.name] = (':d(%s)' % (ast.unparse(node.args))).encode()
        elif isinstance(node, ast.Import):
            for a in node.names:
                out[(a.asname or a.name).split('.')[0]] = (':p' + a.name).encode()
        elif isinstance(node, ast.ImportFrom):
            for a in node.names:
                out[a.asname or a.name] = (':f%s%s %s' % ('.' * node.level, node.module or '', a.name)).encode()
        elif isinstance(node, (ast.Assign, ast.AnnAssign)):
            targets = node.targets if isinstance(node, ast.Assign) else [node.target]
            value = segment(node.value) if node.value else ''
            for t in targets:
                if isinstance(t, ast.Name):
                    out[t.id] = (':n%d;%s' % (node.lineno, (value or '')[:200])).encode()
    return out


def stdlib_modules():
    for path in sorted(glob.glob(os.path.join(STDLIB, '*.py'))):
        with open(path, 'rb') as f:
            raw = f.read()
        try:
            text = raw.decode('utf-8')
            tree = ast.parse(text)
        except (SyntaxError, UnicodeDecodeError):
            continue
        yield path, text, tree


@pytest.mark.skipif(not os.path.isdir(STDLIB), reason='needs the 3.11 standard library')
def test_stdlib_records_round_trip():
    ser = bf.CBlockFactSerializer()
    count = 0
    for path, text, tree in stdlib_modules():
        loc = location.CreateFromName(path)
        key = bf.BlockFactKey(loc, '', ':p', loc, '')
        r = bf.CBlockFact(key, b'', 2.0, False)
        r.type_equivs = names_of(tree, text)
        doc = ast.get_docstring(tree)
        if doc:
            r._domains = {'__doc__': doc[:100].encode()}
        data = ser.WriteBlockFact(r)
        assert b'\x00' not in data, path
        back = n.ser(ser, 'ReadBlockFact', key, 2.0, False, data)
        assert back is not None and back.IsEquivalent(r) == 0, path
        count += 1
    assert count > 150

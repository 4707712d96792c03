"""Grammar generator behind `tervan.quickgrammar.ParserGenerator`.

Reads a grammar file in pgen form::

    # comment
    rule: alternative | alternative ...
        (continuation lines are indented)

where an alternative is a sequence of items, an item is ``[rhs]`` (optional),
``(rhs)`` (group), a rule or token name, or a quoted keyword or operator text,
each optionally followed by ``+`` or ``*``.  Every rule is turned into a
deterministic automaton; the first sets of the rules are checked for
ambiguity, and the tables go to a native `Grammar` of `tervan.quickgrammar`.

Token names are resolved through the `tok_number2name` table and operator
texts through `op_text2number`, so the numbers in the result are exactly the
numbers the parser is later fed.  Several operator texts may share one token
number (as "->" and "@=" or "<>" and "!=" do); they then share one label.
"""

import ast
import hashlib
import io
import marshal
import os
import tempfile
import tokenize

_gCache = {}

# Tables made from a grammar file are also kept on disk, next to the file (in
# its __pycache__ folder, as compiled modules are), so that a new process
# reads them instead of making them again. The file's name holds a digest of
# everything the tables are made from: the grammar text, the token tables
# and this module's own source. Its content is a header line, the SHA-256 of
# the payload and the payload (the marshalled arguments of `Grammar`): a file
# that does not check out is made again, and `Grammar` checks the tables
# themselves.
_kTablesHeader = b"tervan grammar tables\n"
_gOwnSource = None


def _literal(text, memo):
    """ast.literal_eval(text), kept in memo by text; None when it is no literal."""
    try:
        return memo[text]
    except KeyError:
        pass
    try:
        value = ast.literal_eval(text)
    except (ValueError, SyntaxError):
        value = None
    memo[text] = value
    return value


class GrammarFileError(ValueError):
    """A grammar file that cannot be read as a grammar."""


class ParseError(Exception):
    """A token that the grammar does not accept where it stands.

    `msg`, `type` (token number), `value` (token text) and `context` (the
    object given with the token) are kept as attributes."""

    def __init__(self, msg, type, value, context):
        Exception.__init__(self, "%s: type=%r, value=%r, context=%r" % (msg, type, value, context))
        self.msg = msg
        self.type = type
        self.value = value
        self.context = context

    def __reduce__(self):
        return (type(self), (self.msg, self.type, self.value, self.context))


class _NFAState(object):
    __slots__ = ("arcs",)

    def __init__(self):
        self.arcs = []  # (label text or None, _NFAState)


class _DFAState(object):
    __slots__ = ("nfaset", "isfinal", "arcs")

    def __init__(self, nfaset, final):
        self.nfaset = nfaset
        self.isfinal = final in nfaset
        self.arcs = {}  # label text -> _DFAState

    def same_as(self, other):
        if self.isfinal != other.isfinal or len(self.arcs) != len(other.arcs):
            return False
        for label, nxt in self.arcs.items():
            if other.arcs.get(label) is not nxt:
                return False
        return True


_gPlainToken = None
_OP, _NAME, _STRING, _NEWLINE = tokenize.OP, tokenize.NAME, tokenize.STRING, tokenize.NEWLINE
_INDENT, _DEDENT, _ENDMARKER = tokenize.INDENT, tokenize.DEDENT, tokenize.ENDMARKER


def _plain_tokens(text):
    """The tokens that tokenize gives for a grammar text, COMMENT and NL left
    out, as (type, string, start), for a text of plain lines only: names, quoted texts without escapes,
    the operators : | [ ] ( ) + *, comments, indentation by spaces, every
    line ended by a newline and every bracket closed. None for any other
    text (tokenize then reads it, and reports what is wrong)."""
    global _gPlainToken
    if _gPlainToken is None:
        import re
        _gPlainToken = re.compile(r"[ ]*(?:([A-Za-z_][A-Za-z0-9_]*)|('[^'\\\n]*'|\"[^\"\\\n]*\")|([:|+*])|([(\[])|([)\]])|(#[^\n]*)|(\n))")
    if not text.endswith("\n"):
        return None
    NAME, STRING, OP, NEWLINE = tokenize.NAME, tokenize.STRING, tokenize.OP, tokenize.NEWLINE
    out = []
    indents = [0]
    depth = 0
    lnum = 0
    pending = False  # the statement has tokens and no newline yet
    for line in text.splitlines(True):
        lnum += 1
        pos = 0
        end = len(line)
        if depth == 0:
            col = len(line) - len(line.lstrip(" "))
            rest = line[col:]
            if rest[:1] in ("\n", "#"):
                pass  # a blank or comment line: no tokens that count
            elif rest[:1] in ("\t", "\f", "\r", "\\"):
                return None
            elif col > indents[-1]:
                indents.append(col)
                out.append((tokenize.INDENT, line[:col], (lnum, 0)))
            else:
                while col < indents[-1]:
                    indents.pop()
                    out.append((tokenize.DEDENT, "", (lnum, col)))
                if col != indents[-1]:
                    return None
        while pos < end:
            m = _gPlainToken.match(line, pos)
            if m is None:
                return None
            kind = m.lastindex
            start = m.start(kind)
            text_ = m.group(kind)
            pos = m.end()
            if kind == 1:
                if line[pos:pos + 1] in ("'", '"'):
                    return None  # a string prefix
                out.append((NAME, text_, (lnum, start)))
            elif kind == 2:
                out.append((STRING, text_, (lnum, start)))
            elif kind == 3:
                if line[pos:pos + 1] in ("=", "*", "+", "|", ":"):
                    return None  # an operator of two characters, maybe
                out.append((OP, text_, (lnum, start)))
            elif kind == 4:
                depth += 1
                out.append((OP, text_, (lnum, start)))
            elif kind == 5:
                depth -= 1
                if depth < 0:
                    return None
                out.append((OP, text_, (lnum, start)))
            elif kind == 6:
                continue
            else:
                # The end of a line: of the statement too when no bracket is
                # open and it has tokens.
                if depth == 0 and pending:
                    out.append((NEWLINE, "\n", (lnum, start)))
                    pending = False
                break
            pending = True
    if depth:
        return None
    for _ in indents[1:]:
        out.append((tokenize.DEDENT, "", (lnum + 1, 0)))
    out.append((tokenize.ENDMARKER, "", (lnum + 1, 0)))
    return out


class _RuleReader(object):
    """Reads the rules of a grammar text into one NFA per rule."""

    def __init__(self, text, filename):
        self.filename = filename
        self.tokens = _plain_tokens(text)
        if self.tokens is None:
            try:
                self.tokens = [t[:3] for t in tokenize.generate_tokens(io.StringIO(text).readline)
                               if t.type not in (tokenize.COMMENT, tokenize.NL)]
            except (tokenize.TokenError, SyntaxError) as e:
                raise GrammarFileError("%s: %s" % (filename, e)) from None
        self.pos = 0
        self.tok = self.tokens[0]

    def error(self, msg):
        line, col = self.tok[2]
        raise GrammarFileError("%s, line %d, column %d: %s (at %r)" % (self.filename, line, col, msg, self.tok[1]))

    def advance(self):
        self.pos += 1
        self.tok = self.tokens[self.pos]

    def expect(self, ttype, text=None):
        if self.tok[0] != ttype or (text is not None and self.tok[1] != text):
            self.error("expected %s" % (text or tokenize.tok_name[ttype]))
        s = self.tok[1]
        self.advance()
        return s

    def is_op(self, text):
        return self.tok[0] == _OP and self.tok[1] == text

    def read(self):
        rules = {}
        order = []
        while self.tok[0] != _ENDMARKER:
            if self.tok[0] in (_NEWLINE, _INDENT, _DEDENT):
                self.advance()
                continue
            name = self.expect(_NAME)
            self.expect(_OP, ":")
            start, end = self.rhs()
            if self.tok[0] != _NEWLINE:
                self.error("expected the end of the rule")
            self.advance()
            if name in rules:
                self.error("rule %r defined twice" % name)
            rules[name] = (start, end)
            order.append(name)
        if not order:
            raise GrammarFileError("%s: no rules" % self.filename)
        return rules, order

    def rhs(self):
        a, z = self.alternative()
        if not self.is_op("|"):
            return a, z
        aa, zz = _NFAState(), _NFAState()
        aa.arcs.append((None, a))
        z.arcs.append((None, zz))
        while self.is_op("|"):
            self.advance()
            a, z = self.alternative()
            aa.arcs.append((None, a))
            z.arcs.append((None, zz))
        return aa, zz

    def alternative(self):
        a, b = self.item()
        while self.is_op("(") or self.is_op("[") or self.tok[0] in (_NAME, _STRING):
            c, d = self.item()
            b.arcs.append((None, c))
            b = d
        return a, b

    def item(self):
        if self.is_op("["):
            self.advance()
            a, z = self.rhs()
            self.expect(_OP, "]")
            a.arcs.append((None, z))
            return a, z
        a, z = self.atom()
        if self.is_op("+"):
            self.advance()
            z.arcs.append((None, a))
            return a, z
        if self.is_op("*"):
            self.advance()
            z.arcs.append((None, a))
            return a, a
        return a, z

    def atom(self):
        if self.is_op("("):
            self.advance()
            a, z = self.rhs()
            self.expect(_OP, ")")
            return a, z
        if self.tok[0] in (_NAME, _STRING):
            a, z = _NFAState(), _NFAState()
            a.arcs.append((self.tok[1], z))
            self.advance()
            return a, z
        self.error("expected a rule name, a token or '(' or '['")


def _closure(state, into):
    stack = [state]
    while stack:
        s = stack.pop()
        if s in into:
            continue
        into.add(s)
        for label, nxt in s.arcs:
            if label is None:
                stack.append(nxt)


def _make_dfa(start, final):
    first = set()
    _closure(start, first)
    states = [_DFAState(frozenset(first), final)]
    by_set = {states[0].nfaset: states[0]}
    closures = {}  # NFA state -> its closure, found once
    i = 0
    while i < len(states):
        state = states[i]
        i += 1
        targets = {}
        order = []
        for nfa in state.nfaset:
            for label, nxt in nfa.arcs:
                if label is None:
                    continue
                if label not in targets:
                    targets[label] = set()
                    order.append(label)
                c = closures.get(nxt)
                if c is None:
                    c = set()
                    _closure(nxt, c)
                    closures[nxt] = c
                targets[label] |= c
        for label in sorted(order):
            key = frozenset(targets[label])
            dst = by_set.get(key)
            if dst is None:
                dst = _DFAState(key, final)
                by_set[key] = dst
                states.append(dst)
            state.arcs[label] = dst
    _simplify(states)
    return states


def _simplify(states):
    # Merges equal states (same finality, same arcs to the same states) until
    # none are left; of equal states the one that comes first in the list
    # stays and arcs to the others move over to it. Merging equal states
    # never makes others unequal, so the states that stay and their order do
    # not depend on the order of the merges: each pass merges all pairs found.
    while True:
        first_of = {}
        gone = {}
        for s in states:
            sig = (s.isfinal, tuple(sorted((label, id(nxt)) for label, nxt in s.arcs.items())))
            keep = first_of.get(sig)
            if keep is None:
                first_of[sig] = s
            else:
                gone[s] = keep
        if not gone:
            return
        states[:] = [s for s in states if s not in gone]
        for s in states:
            for label, nxt in s.arcs.items():
                to = gone.get(nxt)
                if to is not None:
                    s.arcs[label] = to


class ParserGenerator(object):
    """Makes a `tervan.quickgrammar.Grammar` out of a grammar file.

    grammar_file: path of the file; tok_number2name: token number -> token
    name as the file uses it; op_text2number: operator text -> token number.
    """

    def __init__(self, grammar_file, tok_number2name=None, op_text2number=None):
        self.filename = grammar_file
        self.tok_number2name = dict(tok_number2name or {})
        self.op_text2number = dict(op_text2number or {})

    def make_grammar(self):
        st = os.stat(self.filename)
        key = (os.path.abspath(self.filename), st.st_mtime_ns, st.st_size,
               tuple(sorted(self.tok_number2name.items())), tuple(sorted(self.op_text2number.items())))
        gram = _gCache.get(key)
        if gram is None:
            gram = self._kept_or_generated()
            _gCache[key] = gram
        return gram

    def _tables_path(self, raw):
        """Where the tables made from grammar bytes `raw` are kept."""
        global _gOwnSource
        if _gOwnSource is None:
            try:
                with open(__file__, "rb") as f:
                    _gOwnSource = f.read()
            except OSError:
                _gOwnSource = b""
        h = hashlib.sha256()
        for part in (_kTablesHeader, _gOwnSource, raw, repr(sorted(self.tok_number2name.items())).encode(),
                     repr(sorted(self.op_text2number.items())).encode()):
            h.update(b"%d:" % len(part))
            h.update(part)
        folder = os.path.join(os.path.dirname(os.path.abspath(self.filename)), "__pycache__")
        return os.path.join(folder, "%s.%s.tables" % (os.path.basename(self.filename), h.hexdigest()[:32]))

    def _kept_or_generated(self):
        from tervan import quickgrammar

        with open(self.filename, "rb") as f:
            raw = f.read()
        path = self._tables_path(raw)
        args = _read_tables(path)
        if args is not None:
            try:
                return quickgrammar.Grammar(*args)
            except (TypeError, ValueError, OverflowError):
                pass
        args = self._generate_tables(raw)
        gram = quickgrammar.Grammar(*args)
        _write_tables(path, args)
        return gram

    def _merge_operator_texts(self, rules):
        # Operator texts with one token number are one terminal: every arc
        # takes the text seen first for its number, so that the automata
        # treat them alike.
        canonical = {}
        seen = set()
        literals = {}
        for start, _end in rules.values():
            stack = [start]
            while stack:
                state = stack.pop()
                if id(state) in seen:
                    continue
                seen.add(id(state))
                for i, (label, nxt) in enumerate(state.arcs):
                    stack.append(nxt)
                    if label is None or label[0] not in "'\"":
                        continue
                    value = _literal(label, literals)
                    if value is None:
                        continue
                    number = self.op_text2number.get(value) if isinstance(value, str) else None
                    if number is None:
                        continue
                    state.arcs[i] = (canonical.setdefault(number, label), nxt)

    def _generate_tables(self, raw):
        """The arguments of `Grammar` for the grammar file's bytes."""
        text = io.TextIOWrapper(io.BytesIO(raw), encoding="utf-8").read()
        rules, order = _RuleReader(text, self.filename).read()
        name2tok = {}
        for number, name in self.tok_number2name.items():
            name2tok.setdefault(name, number)
        base = 256
        if self.tok_number2name:
            base = max(base, max(self.tok_number2name) + 1)
        if self.op_text2number:
            base = max(base, max(self.op_text2number.values()) + 1)
        symbol2number = {}
        number2symbol = {}
        for i, name in enumerate(order):
            symbol2number[name] = base + i
            number2symbol[base + i] = name
        self._merge_operator_texts(rules)
        dfas = {name: _make_dfa(*rules[name]) for name in order}

        labels = [(0, "EMPTY")]
        keywords = {}
        tokens = {}
        symbol_labels = {}
        literals = {}

        def make_label(text, rule):
            if text[0].isalpha() or text[0] == "_":
                if text in symbol2number:
                    lab = symbol_labels.get(text)
                    if lab is None:
                        lab = symbol_labels[text] = len(labels)
                        labels.append((symbol2number[text], None))
                    return lab
                number = name2tok.get(text)
                if number is None:
                    raise GrammarFileError("%s: rule %r uses %r, which is neither a rule nor a token name"
                                           % (self.filename, rule, text))
                lab = tokens.get(number)
                if lab is None:
                    lab = tokens[number] = len(labels)
                    labels.append((number, None))
                return lab
            value = _literal(text, literals)
            if not isinstance(value, str) or not value:
                raise GrammarFileError("%s: rule %r: bad literal %s" % (self.filename, rule, text))
            if value[0].isalpha() or value[0] == "_":
                lab = keywords.get(value)
                if lab is None:
                    lab = keywords[value] = len(labels)
                    labels.append((name2tok.get("NAME", 1), value))
                return lab
            number = self.op_text2number.get(value)
            if number is None:
                raise GrammarFileError("%s: rule %r: unknown operator %r" % (self.filename, rule, value))
            lab = tokens.get(number)
            if lab is None:
                lab = tokens[number] = len(labels)
                labels.append((number, None))
            return lab

        states_out = {}
        for name in order:
            dfa = dfas[name]
            index = {id(s): i for i, s in enumerate(dfa)}
            rows = []
            for s in dfa:
                arcs = [(make_label(label, name), index[id(nxt)]) for label, nxt in sorted(s.arcs.items())]
                if s.isfinal:
                    arcs.append((0, index[id(s)]))
                rows.append(arcs)
            states_out[name] = rows

        firsts = {}

        def first_of(name, path):
            got = firsts.get(name)
            if got is not None:
                return got
            if name in path:
                raise GrammarFileError("%s: rule %r is left-recursive" % (self.filename, name))
            path = path + (name,)
            result = {}
            owner = {}
            for label_text in sorted(dfas[name][0].arcs):
                if label_text in symbol2number:
                    sub = first_of(label_text, path)
                else:
                    sub = {make_label(label_text, name): 1}
                for lab in sub:
                    if lab in owner and owner[lab] != label_text:
                        raise GrammarFileError("%s: rule %r is ambiguous; %r is in the first sets of %r as well as %r"
                                               % (self.filename, name, labels[lab], label_text, owner[lab]))
                    owner[lab] = label_text
                    result[lab] = 1
            firsts[name] = result
            return result

        for name in order:
            first_of(name, ())

        dfas_out = {}
        states_list = []
        for name in order:
            number = symbol2number[name]
            rows = states_out[name]
            states_list.append(rows)
            dfas_out[number] = (rows, firsts[name])
        return (symbol2number, number2symbol, states_list, dfas_out, labels, keywords, tokens,
                symbol2number[order[0]])


def _read_tables(path):
    """The kept arguments of `Grammar` in file `path`; None when there is no
    such file or it does not check out."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return None
    n = len(_kTablesHeader)
    if not data.startswith(_kTablesHeader) or len(data) < n + 32:
        return None
    payload = data[n + 32:]
    if hashlib.sha256(payload).digest() != data[n:n + 32]:
        return None
    try:
        args = marshal.loads(payload)
    except (EOFError, ValueError, TypeError):
        return None
    if not isinstance(args, tuple) or len(args) != 8:
        return None
    return args


def _write_tables(path, args):
    """Keeps the arguments of `Grammar` in file `path`, replaced at once
    (readers see the old file or the new one); nothing when the folder
    cannot be written."""
    payload = marshal.dumps(args)
    folder = os.path.dirname(path)
    tmp = None
    try:
        os.makedirs(folder, exist_ok=True)
        fd, tmp = tempfile.mkstemp(dir=folder, prefix=".tables-")
        # Readable by whoever may read the grammar file, as compiled modules
        # are.
        os.fchmod(fd, os.stat(folder).st_mode & 0o644 | 0o400)
        with os.fdopen(fd, "wb") as f:
            f.write(_kTablesHeader + hashlib.sha256(payload).digest() + payload)
        os.replace(tmp, path)
        tmp = None
    except OSError:
        pass
    finally:
        if tmp is not None:
            try:
                os.unlink(tmp)
            except OSError:
                pass

"""Node trees of real Python statements for the node tests.

The grammar parser of the engine lives elsewhere; these tests build trees the
way it does: a pgen parser over the 3.8 grammar (made with the standard
library's pgen), with single-child promotion, hands raw (type, text, context,
children) tuples to the node factory (through the test-only module _tpnative).
Token numbers are the engine's own (tervan._quickreach.kTokenId_*).
"""
import io
import tokenize
import warnings

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    from lib2to3.pgen2 import parse as l2parse
    from lib2to3.pgen2 import pgen as l2pgen
    from lib2to3.pgen2 import token as l2token

import _tpnative
import tervan._quickreach as qr
import tervan.treeprobe as tp

GRAMMAR_38 = r"""
file_input: (NEWLINE | stmt)* ENDMARKER
decorator: '@' dotted_name [ '(' [arglist] ')' ] NEWLINE
decorators: decorator+
decorated: decorators (classdef | funcdef | async_funcdef)
async_funcdef: ASYNC funcdef
funcdef: 'def' NAME parameters ['->' test] ':' suite
parameters: '(' [typedargslist] ')'
typedargslist: (tfpdef ['=' test] (',' tfpdef ['=' test])* ',' '/' [',' [tfpdef ['=' test] (
        ',' tfpdef ['=' test])* [',' [
        '*' [tfpdef] (',' tfpdef ['=' test])* [',' ['**' tfpdef [',']]]
      | '**' tfpdef [',']]]
  | '*' [tfpdef] (',' tfpdef ['=' test])* [',' ['**' tfpdef [',']]]
  | '**' tfpdef [',']]]
  | (tfpdef ['=' test] (',' tfpdef ['=' test])* [',' [
   '*' [tfpdef] (',' tfpdef ['=' test])* [',' ['**' tfpdef [',']]]
  | '**' tfpdef [',']]]
  | '*' [tfpdef] (',' tfpdef ['=' test])* [',' ['**' tfpdef [',']]]
  | '**' tfpdef [','])
)
tfpdef: NAME [':' test]
varargslist: vfpdef ['=' test ](',' vfpdef ['=' test])* ',' '/' [',' [ (vfpdef ['=' test] (',' vfpdef ['=' test])* [',' [
        '*' [vfpdef] (',' vfpdef ['=' test])* [',' ['**' vfpdef [',']]]
      | '**' vfpdef [',']]]
  | '*' [vfpdef] (',' vfpdef ['=' test])* [',' ['**' vfpdef [',']]]
  | '**' vfpdef [',']) ]] | (vfpdef ['=' test] (',' vfpdef ['=' test])* [',' [
        '*' [vfpdef] (',' vfpdef ['=' test])* [',' ['**' vfpdef [',']]]
      | '**' vfpdef [',']]]
  | '*' [vfpdef] (',' vfpdef ['=' test])* [',' ['**' vfpdef [',']]]
  | '**' vfpdef [',']
)
vfpdef: NAME
stmt: simple_stmt | compound_stmt
simple_stmt: small_stmt (';' small_stmt)* [';'] NEWLINE
small_stmt: (expr_stmt | del_stmt | pass_stmt | flow_stmt |
             import_stmt | global_stmt | nonlocal_stmt | assert_stmt)
expr_stmt: testlist_star_expr (annassign | augassign (yield_expr|testlist) |
                     ('=' (yield_expr|testlist_star_expr))*)
annassign: ':' test ['=' (yield_expr|testlist_star_expr)]
testlist_star_expr: (test|star_expr) (',' (test|star_expr))* [',']
augassign: ('+=' | '-=' | '*=' | '@=' | '/=' | '%=' | '&=' | '|=' | '^=' |
            '<<=' | '>>=' | '**=' | '//=')
del_stmt: 'del' exprlist
pass_stmt: 'pass'
flow_stmt: break_stmt | continue_stmt | return_stmt | raise_stmt | yield_stmt
break_stmt: 'break'
continue_stmt: 'continue'
return_stmt: 'return' [testlist_star_expr]
yield_stmt: yield_expr
raise_stmt: 'raise' [test ['from' test]]
import_stmt: import_name | import_from
import_name: 'import' dotted_as_names
import_from: ('from' ('.'* dotted_name | '.'+)
              'import' ('*' | '(' import_as_names ')' | import_as_names))
import_as_name: NAME ['as' NAME]
dotted_as_name: dotted_name ['as' NAME]
import_as_names: import_as_name (',' import_as_name)* [',']
dotted_as_names: dotted_as_name (',' dotted_as_name)*
dotted_name: NAME ('.' NAME)*
global_stmt: 'global' NAME (',' NAME)*
nonlocal_stmt: 'nonlocal' NAME (',' NAME)*
assert_stmt: 'assert' test [',' test]
compound_stmt: if_stmt | while_stmt | for_stmt | try_stmt | with_stmt | funcdef | classdef | decorated | async_stmt
async_stmt: ASYNC (funcdef | with_stmt | for_stmt)
if_stmt: 'if' namedexpr_test ':' suite ('elif' namedexpr_test ':' suite)* ['else' ':' suite]
while_stmt: 'while' namedexpr_test ':' suite ['else' ':' suite]
for_stmt: 'for' exprlist 'in' testlist ':' suite ['else' ':' suite]
try_stmt: ('try' ':' suite
           ((except_clause ':' suite)+
            ['else' ':' suite]
            ['finally' ':' suite] |
           'finally' ':' suite))
with_stmt: 'with' with_item (',' with_item)*  ':' suite
with_item: test ['as' expr]
except_clause: 'except' [test ['as' NAME]]
suite: simple_stmt | NEWLINE INDENT stmt+ DEDENT
namedexpr_test: test [':=' test]
test: or_test ['if' or_test 'else' test] | lambdef
test_nocond: or_test | lambdef_nocond
lambdef: 'lambda' [varargslist] ':' test
lambdef_nocond: 'lambda' [varargslist] ':' test_nocond
or_test: and_test ('or' and_test)*
and_test: not_test ('and' not_test)*
not_test: 'not' not_test | comparison
comparison: expr (comp_op expr)*
comp_op: '<'|'>'|'=='|'>='|'<='|'<>'|'!='|'in'|'not' 'in'|'is'|'is' 'not'
star_expr: '*' expr
expr: xor_expr ('|' xor_expr)*
xor_expr: and_expr ('^' and_expr)*
and_expr: shift_expr ('&' shift_expr)*
shift_expr: arith_expr (('<<'|'>>') arith_expr)*
arith_expr: term (('+'|'-') term)*
term: factor (('*'|'@'|'/'|'%'|'//') factor)*
factor: ('+'|'-'|'~') factor | power
power: atom_expr ['**' factor]
atom_expr: [AWAIT] atom trailer*
atom: ('(' [yield_expr|testlist_comp] ')' |
       '[' [testlist_comp] ']' |
       '{' [dictorsetmaker] '}' |
       NAME | NUMBER | STRING+ | '.' '.' '.' | 'None' | 'True' | 'False')
testlist_comp: (namedexpr_test|star_expr) ( comp_for | (',' (namedexpr_test|star_expr))* [','] )
trailer: '(' [arglist] ')' | '[' subscriptlist ']' | '.' NAME
subscriptlist: subscript (',' subscript)* [',']
subscript: test | [test] ':' [test] [sliceop]
sliceop: ':' [test]
exprlist: (expr|star_expr) (',' (expr|star_expr))* [',']
testlist: test (',' test)* [',']
dictorsetmaker: ( ((test ':' test | '**' expr)
                   (comp_for | (',' (test ':' test | '**' expr))* [','])) |
                  ((test | star_expr)
                   (comp_for | (',' (test | star_expr))* [','])) )
classdef: 'class' NAME ['(' [arglist] ')'] ':' suite
arglist: argument (',' argument)*  [',']
argument: ( test [comp_for] |
            test ':=' test |
            test '=' test |
            '**' test |
            '*' test )
comp_iter: comp_for | comp_if
sync_comp_for: 'for' exprlist 'in' or_test [comp_iter]
comp_for: [ASYNC] sync_comp_for
comp_if: 'if' test_nocond [comp_iter]
yield_expr: 'yield' [yield_arg]
yield_arg: 'from' test | testlist_star_expr
"""

# The parser's grammar symbol / token name to node class table.
CLS_FOR_STATE = {
    "NAME": tp.CNameLiteral, "STRING": tp.CStringLiteral, "NUMBER": tp.CNumberLiteral,
    "with_stmt": tp.CWithStmt, "with_item": tp.CWithItem, "pass_stmt": tp.CPassStmt,
    "expr_stmt": tp.CExprStmt, "return_stmt": tp.CReturnStmt, "power": tp.CPower,
    "trailer": tp.CTrailer, "atom": tp.CAtom, "funcdef": tp.CFuncdefStmt,
    "global_stmt": tp.CGlobalStmt, "nonlocal_stmt": tp.CNonlocalStmt,
    "lambdef": tp.CLambdaExpr, "lambdef_nocond": tp.CLambdaExpr, "parameters": tp.CParametersNode,
    "typedargslist": tp.CDefiningArglistNode, "varargslist": tp.CDefiningArglistNode,
    "arglist": tp.CUsedArglistNode, "argument": tp.CSingleUsedArgumentNode,
    "classdef": tp.CClassdefStmt, "for_stmt": tp.CForStmt, "import_name": tp.CImportNamesStmt,
    "import_from": tp.CFromImportStmt, "comp_for": tp.CCompForNode,
    "sync_comp_for": tp.CCompForNode, "list_for": tp.CCompForNode, "factor": tp.CFactorExpr,
}

TOKEN_IDS = {k[len("kTokenId_"):]: v for k, v in vars(qr).items()
             if k.startswith("kTokenId_") and isinstance(v, int)}
TOKEN_NAMES = {v: k for k, v in TOKEN_IDS.items()}


def cls_for_state(grammar):
    """The node class of every node number, as the parser builds the list."""
    table = dict(CLS_FOR_STATE)
    for value in vars(tp).values():
        if isinstance(value, type) and issubclass(value, tp.CNode):
            for rule in value.kSupportedRules:
                table[rule.split(":")[0].strip()] = value
    top = max(grammar.number2symbol)
    return [table.get(grammar.number2symbol.get(i) or TOKEN_NAMES.get(i), tp.CNode) for i in range(top + 1)]


class _Root(tuple):
    """The raw root (the pgen driver sets an attribute on it)."""


class Trees:
    """A grammar, a factory and the conversion of statements to node trees."""

    def __init__(self):
        gen = l2pgen.ParserGenerator("Python-Grammar-3.8", io.StringIO(GRAMMAR_38))
        self.grammar = gen.make_grammar()
        self.cls_list = cls_for_state(self.grammar)
        ops = {text: TOKEN_IDS[name] for text, name in
               ((t, tokenize.tok_name[n]) for t, n in tokenize.EXACT_TOKEN_TYPES.items())
               if name in TOKEN_IDS}
        self.factory = tp.CNodeFactory(self.grammar, self.cls_list, dict(self.grammar.keywords),
                                       TOKEN_NAMES, ops)

    # ------------------------------------------------------------------
    def _tokens(self, source):
        toks = []
        for t in tokenize.generate_tokens(io.StringIO(source).readline):
            if t.type in (tokenize.NL, tokenize.COMMENT, tokenize.INDENT, tokenize.DEDENT):
                continue
            if t.type == tokenize.OP:
                if t.string == "...":
                    toks += [("DOT", ".")] * 3
                    continue
                name = tokenize.tok_name[t.exact_type]
            elif t.type == tokenize.NAME and t.string in ("async", "await"):
                name = t.string.upper()
            else:
                name = tokenize.tok_name[t.type]
            toks.append((name, t.string))
        return toks

    def raw(self, source):
        """The raw tuple tree of the one statement in `source`."""
        top = self.grammar.symbol2number["file_input"]

        def convert(grammar, node):
            typ, value, context, children = node
            if typ == top:
                return _Root(node)
            if children is not None:
                if len(children) == 1:
                    return children[0]
                return (typ, value, context, children)
            return (TOKEN_IDS.get(l2token.tok_name[typ], TOKEN_IDS["OP"]), value, context, None)

        parser = l2parse.Parser(self.grammar, convert)
        parser.setup(self.grammar.symbol2number["file_input"])
        for i, (name, text) in enumerate(self._tokens(source)):
            if parser.addtoken(getattr(l2token, name), text, i):
                break
        root = parser.rootnode
        return root[3][0]

    def parse(self, source):
        """The node tree of the one statement in `source`."""
        return _tpnative.convert(self.factory, self.raw(source))

    def expr(self, source):
        """The node of an expression (parsed as an expression statement)."""
        return self.parse(source)

    def release(self, node):
        tp.FinishedWithNode(node)

    def make(self, cls, children, text=None, context=None):
        """A node of `cls` made through a class record of its own."""
        info = tp.CNodeClassInfo(cls, 1000, cls.__name__)
        return _tpnative.new_node(self.factory, info, 1000, text, context, children)

    def token(self, text, context=None):
        """A token node (operator, keyword or name) made by the factory."""
        node = _tpnative.operator(self.factory, text, context)
        if node is None:
            node = (_tpnative.keyword if text in self.grammar.keywords else _tpnative.name)(
                self.factory, text, context)
        return node


def texts(node):
    """Token texts of a subtree in source order."""
    if node.fText is not None:
        return [node.fText]
    out = []
    for c in node.fChildren or []:
        out += texts(c)
    return out


def src(node):
    return " ".join(texts(node))

"""The order in which treeprobe's module body defines its functions and
constants, as its namespace shows it, and its table of exported functions."""

import types

import tervan.treeprobe as tp

FUNCTIONS = ['FinishedWithNode', '_GetBuiltinInstanceName', 'NotCompiledFinishedWithNode', '_ProcessAsNamesList',
             '_ProcessSingleModuleNameAs', '_TextForImportName', '_GetMatchingChildToken', 'GetTokenEndIndex',
             'GetDefiningArgInfoList', 'GetUsedArgInfoList', 'IsSetLiteral', 'IsGenExpression',
             'IsTupleLiteralNode', 'CreateSyntaxError', 'DropSimpleParens']

INSTANCE_NAMES = ['kListInstanceName', 'kDictInstanceName', 'kSetInstanceName', 'kTupleInstanceName',
                  'kStringInstanceName', 'kUnicodeInstanceName', 'kBytesInstanceName', 'kIntLiteralName',
                  'kFloatLiteralName']


def test_module_functions_in_definition_order():
    names = list(vars(tp))
    functions = [k for k in names if isinstance(getattr(tp, k), types.BuiltinFunctionType) and k in FUNCTIONS]
    assert functions == FUNCTIONS
    # The module body around them: FinishedWithNode comes before the Python
    # imports; _GetBuiltinInstanceName after the grammar constants and before
    # the constants it makes; the class-body functions after kLiteralPrefix.
    at = names.index
    assert at('FinishedWithNode') < at('keyword') < at('utils') < at('kPy3DefaultGrammar')
    assert at('kPy3DefaultGrammar') < at('_GetBuiltinInstanceName') < at(INSTANCE_NAMES[0])
    assert [k for k in names if k in INSTANCE_NAMES] == INSTANCE_NAMES
    assert at(INSTANCE_NAMES[-1]) < at('kLiteralPrefix') < at('NotCompiledFinishedWithNode')
    # The restore functions of pickling follow the module's own functions.
    restores = [k for k in names if k.startswith('_Restore')]
    assert restores and min(map(at, restores)) > at('DropSimpleParens')


def test_export_table():
    assert list(tp.__tv_capi__) == ['__FinishedWithNode', 'IsTupleLiteralNode']

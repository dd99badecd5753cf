// Built-in functions and methods of texts, lists and dicts, as one table of expressions
// with their echoed text or error sentence.
#include <gtest/gtest.h>

#include "run_helper.hpp"

namespace {

using testing_support::eval_text;

// eval_text runs expr and gives back its text, so expected covers the value and its display at
// once. Texts appear without quotes, even inside lists: str([1, 'a']) is [1, a]. A failure comes
// as ERR followed by the error sentence.
struct Case {
  const char* expr;
  const char* expected;
};

// Several rows pin results that differ from Python. int also reads float texts and cuts the
// fraction, so '3.9' gives 3, '1e3' gives 1000 and 'nan' gives 0. sum answers in floats: 1 and 2
// make 3.0. round moves halves away from zero, 2.5 to 3.0 and -2.5 to -3.0. set looks at the type
// as well as the value and keeps 1 beside 1.0. reversed, range, zip and enumerate yield plain
// lists.
TEST(Builtins, FunctionTable) {
  // Arguments that cannot be iterated often pass without an error: sorted(5) and tuple(5) are [],
  // list(5) is [5], sum(5) is 0.0. range stops at 100001 items, so a request for 200000 is cut.
  // Integers are 64 bits wide: -9223372036854775808 has no positive counterpart, and its abs
  // reports overflow. Arguments are evaluated first, so map(x) complains about x, not about map.
  const Case cases[] = {
      {"len('añb')", "3"}, {"len(5)", "ERR len() argument has no len()"}, {"len()", "ERR len needs argument"},
      {"len({'a': 1})", "1"}, {"len([1, [2, 3]])", "2"},
      {"int(' 42 ')", "42"}, {"int('3.9')", "3"}, {"int('-7')", "-7"}, {"int('1e3')", "1000"}, {"int('nan')", "0"},
      {"int('x1')", "ERR invalid literal for int(): 'x1'"}, {"int(' x ')", "ERR invalid literal for int(): ' x '"},
      {"int(True)", "1"}, {"int(None)", "ERR Cannot convert to int"}, {"int()", "ERR int needs argument"},
      {"int(-2.7)", "-2"}, {"int(float('inf'))", "ERR Integer overflow"},
      {"float(True)", "ERR Cannot convert to float"}, {"float('2.5')", "2.5"}, {"float(' -Infinity ')", "-inf"},
      {"float('.5')", "0.5"}, {"float('1e')", "ERR invalid literal for float(): '1e'"}, {"float(3)", "3.0"},
      {"float()", "ERR float needs argument"},
      {"str([1, 'a'])", "[1, a]"}, {"str()", ""}, {"repr('q')", "q"}, {"bool()", "False"}, {"bool([0])", "True"},
      {"sorted(['b', 'a'], reverse=True)", "[b, a]"}, {"sorted('cab')", "[a, b, c]"}, {"sorted(5)", "[]"},
      {"sorted({'b': 1, 'a': 2})", "[a, b]"}, {"sorted({'b': 1, 'c': 2, 'a': 3}, reverse=True)", "[c, b, a]"},
      {"sorted({10: 'x', 2: 'y'})", "[2, 10]"}, {"sorted({})", "[]"},
      {"set([1, 1.0, 1])", "[1, 1.0]"}, {"set('aba')", "[a, b]"}, {"list('ab')", "[a, b]"}, {"list(5)", "[5]"},
      {"list()", "[]"}, {"tuple(5)", "[]"}, {"tuple('ab')", "[a, b]"}, {"reversed('abc')", "[c, b, a]"},
      {"reversed(3)", "[]"},
      {"sum([1, 2, 'x', 3.5])", "6.5"}, {"sum([1, 2])", "3.0"}, {"sum(5)", "0.0"},
      {"max([3, 9, 2])", "9"}, {"min([])", "None"}, {"max()", "None"}, {"max([1, 'a'])", "1"},
      {"min(['b', 'a', 'c'])", "a"}, {"max([2, 2.0])", "2"},
      {"range(3)", "[0, 1, 2]"}, {"range(1, 10, 4)", "[1, 5, 9]"}, {"range(3, 0, -1)", "[3, 2, 1]"},
      {"range(0, 5, 0)", "[]"}, {"len(range(200000))", "100001"}, {"range(2.9)", "[0, 1]"},
      {"range('x', 2)", "[0, 1]"}, {"range()", "ERR range needs argument"},
      {"round(2.5)", "3.0"}, {"round(-2.5)", "-3.0"}, {"round(7)", "7"}, {"round(7, 2)", "7"},
      {"round(3.14159, 2)", "3.14"}, {"round('x')", "ERR round() argument must be a number"},
      {"round()", "ERR round needs argument"},
      {"zip([1, 2, 3], ['a', 'b'])", "[[1, a], [2, b]]"}, {"zip('ab', [1])", "[]"}, {"zip()", "[]"},
      {"enumerate(['x'])", "[[0, x]]"}, {"enumerate('x')", "[]"},
      {"abs(-3)", "3"}, {"abs(-2.5)", "2.5"}, {"abs('x')", "ERR abs() argument must be a number"},
      {"abs()", "ERR abs needs argument"}, {"abs(-9223372036854775807 + -1)", "ERR Integer overflow"},
      {"all([])", "True"}, {"all([1, 0])", "False"}, {"all(0)", "True"}, {"any([0, ''])", "False"},
      {"any([0, 'x'])", "True"}, {"any()", "False"},
      {"getattr('ab', 'upper')", "AB"}, {"getattr('ab')", "ERR getattr needs attr"},
      {"getattr()", "ERR getattr needs argument"}, {"type(1)", "type"}, {"[print(1)]", "[None]"},
      {"open('f')", "ERR Tool 'open' not defined"}, {"ord('a')", "ERR Builtin 'ord' not supported"},
      {"map(x)", "ERR Name 'x' is not defined"}, {"chr(1)", "ERR Builtin 'chr' not supported"},
  };
  // The rows share this line, so the failure text names the expression; EXPECT_EQ lets the
  // remaining rows run.
  for (const auto& c : cases) EXPECT_EQ(eval_text(c.expr), c.expected) << "expr: " << c.expr;
}

// Methods that change a container echo the changed container where Python gives None:
// [1].append(2) shows [1, 2], and clear shows [] or {}. pop and setdefault return the element
// instead, so {'a': 1}.setdefault('a', 5) is 1.
TEST(Builtins, MethodTable) {
  // Positions are UTF-8 byte offsets: in 'añb' the ñ takes two bytes, so find('b') is 3 where a
  // count of characters would give 2. An empty argument matches at the gaps: 'abc'.count('') is 4,
  // and 'ab'.split('') has an empty text at both ends. Some arguments are ignored: 'a b'.split(5)
  // splits at blanks, and rstrip('x') still trims blanks. Upper case can lengthen a text, as ß
  // becomes SS.
  const Case cases[] = {
      {"'a,b,,c'.split(',')", "[a, b, , c]"}, {"len('a,b,,c'.split(','))", "4"}, {"'  a  b '.split()", "[a, b]"},
      {"'a b'.split(5)", "[a, b]"}, {"'ab'.split('')", "[, a, b, ]"}, {"'a,b'.split(sep=',')", "[a, b]"},
      {"'añb'.find('b')", "3"}, {"'abc'.find('z')", "-1"}, {"'abc'.find()", "0"},
      {"'aaa'.count('aa')", "1"}, {"'abc'.count('')", "4"},
      {"''.isdigit()", "False"}, {"'12'.isdigit()", "True"}, {"'½'.isdigit()", "False"}, {"'۱'.isdigit()", "False"},
      {"'-'.join(['a', 1, None])", "a-1-None"}, {"'-'.join()", "ERR join needs a list"},
      {"'-'.join('ab')", "ERR join argument must be a list"},
      {"' x '.strip()", "x"}, {"' x '.lstrip()", "x "}, {"' x '.rstrip('x')", " x"},
      {"'Ab'.lower()", "ab"}, {"'Ab'.upper()", "AB"}, {"'éa'.upper()", "ÉA"}, {"'straße'.upper()", "STRASSE"}, {"'ﬁx'.upper()", "FIX"}, {"'İ'.lower()", "i̇"},
      {"'ßa'.capitalize()", "SSa"}, {"'ΑΣ'.lower()", "ασ"}, {"'hELLO'.capitalize()", "Hello"},
      {"''.capitalize()", ""},
      {"'aXa'.replace('a', 'b')", "bXb"}, {"'ab'.replace('', '-')", "-a-b-"}, {"'ab'.replace(1, 'x')", "ERR replace needs old"},
      {"'ab'.replace('a')", "ERR replace needs new"}, {"'ab'.replace(old='a', new='c')", "cb"},
      {"'abc'.startswith('ab')", "True"}, {"'abc'.endswith('bc')", "True"}, {"'abc'.startswith()", "True"},
      {"'abc'.endswith('abcd')", "False"},
      {"[1].append(2)", "[1, 2]"}, {"[1].append()", "[1, None]"}, {"[1].extend([2, 3])", "[1, 2, 3]"},
      {"[1].extend(2)", "ERR extend argument must be a list"}, {"[1, 2].pop()", "2"}, {"[1, 2].pop(0)", "1"},
      {"[].pop()", "ERR pop from empty list"}, {"[1, 2].pop(-3)", "ERR pop index out of range"},
      {"[1, 2].pop('a')", "ERR pop index must be an integer"},
      {"{'a': 1}.get('b')", "None"}, {"{'a': 1}.get('b', 0)", "0"}, {"{'a': 1}.get('a', 0)", "1"},
      {"{'a': 1}.items()", "[[a, 1]]"}, {"{'a': 1, 'b': 2}.keys()", "[a, b]"}, {"{'a': 1, 'b': 2}.values()", "[1, 2]"},
      {"(5).bit_length()", "ERR Unsupported method: int.bit_length()"}, {"'x'.title()", "ERR Unsupported method: str.title()"},
      {"None.x()", "ERR Unsupported method: None.x()"}, {"[].get()", "ERR Unsupported method: list.get()"},
      {"{}.append(1)", "ERR Unsupported method: dict.append()"},
      // the further list and dict methods that Python code uses
      {"[1, 2].insert(0, 9)", "[9, 1, 2]"}, {"[1, 2].insert(-1, 9)", "[1, 9, 2]"}, {"[1].insert(5, 9)", "[1, 9]"},
      {"[1].insert(0)", "ERR insert needs index and value"}, {"[1, 2, 1].remove(1)", "[2, 1]"},
      {"[1].remove(3)", "ERR list.remove(x): x not in list"}, {"[1, 2].clear()", "[]"}, {"[1, 2].reverse()", "[2, 1]"},
      {"{'a': 1}.update({'a': 2, 'b': 3})", "{a: 2, b: 3}"}, {"{'a': 1}.update(1)", "ERR update argument must be a dict"},
      {"{'a': 1}.setdefault('a', 5)", "1"}, {"{'a': 1}.setdefault('b', 5)", "5"}, {"{'a': 1}.pop('a')", "1"},
      {"{'a': 1}.pop('z', 0)", "0"}, {"{'a': 1}.pop('z')", "ERR pop key not found: z"}, {"{'a': 1}.clear()", "{}"},
  };
  // Error sentences are compared word for word too, so rewording one in the executor means
  // changing its row.
  for (const auto& c : cases) EXPECT_EQ(eval_text(c.expr), c.expected) << "expr: " << c.expr;
}

}  // namespace

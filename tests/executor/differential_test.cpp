// Differential test against python3: random programs from the part of the language where
// agent code and Python agree are run by both, and their printed output must match. The
// programs use ints with + and * (the other operators give floats here, by design), floats,
// texts, lists of ints, dicts of ints, conditions, loops with unpacking, try/except, the
// mutating list and dict methods, max/min of several values and sorted.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <algorithm>
#include <fstream>

#include "core/json.hpp"
#include "core/process.hpp"
#include "core/tempfile.hpp"
#include "executor/exec.hpp"

namespace {

// The order is fixed by define, which uses the value as an index into "ifslDb": Int is i, Dict is
// D, Bool is b. A new type needs its letter there at the same place, a case in expr_of, an entry
// in the array in stmt and a starting variable in program.
enum class T { Int, Float, Str, List, Dict, Bool };

// Writes random programs as text. The *_expr methods call one another with a growing depth d and
// past 2 return a literal or a variable, which ends the recursion. vars_ is the pool of names that
// are certain to be set where the next statement runs, so generated code does not read an unset
// name.
class Gen {
 public:
  explicit Gen(uint32_t seed) : rng_(seed) {}

  // Pool, text and counter start over, but rng_ runs on, so successive calls give different
  // programs and the seed settles the whole series.
  std::string program() {
    vars_.clear();
    out_.clear();
    counter_ = 0;
    // One variable of each type exists from the start.
    line(0, define(T::Int) + " = " + std::to_string(pick(0, 9)));
    // Later, var picks from these without checking: a type missing from the pool would leave it
    // nothing to choose. The counter makes the names i0, f1, s2, l3, D4 and b5.
    line(0, define(T::Float) + " = 1.5");
    line(0, define(T::Str) + " = 'ab'");
    line(0, define(T::List) + " = [3, 1, 2]");
    line(0, define(T::Dict) + " = {1: 10, 2: 20}");
    line(0, define(T::Bool) + " = True");
    int n = pick(6, 14);
    for (int i = 0; i < n; ++i) stmt(0, 0);
    // Print every variable at the end so silent state changes are compared too.
    for (const auto& [name, t] : vars_) line(0, "print(" + show(name, t) + ")");
    return out_;
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool chance(int percent) { return pick(1, 100) <= percent; }

  void line(int indent, const std::string& s) { out_ += std::string(indent * 4, ' ') + s + "\n"; }

  // The name joins the pool at once, so an expression built afterwards could use it before it has
  // a value. The counter is common to all types and to loop variables, which keeps names unique.
  std::string define(T t) {
    std::string name = std::string(1, "ifslDb"[static_cast<int>(t)]) + std::to_string(counter_++);
    vars_.emplace_back(name, t);
    return name;
  }

  std::string var(T t) {
    std::vector<std::string> c;
    for (const auto& [n, vt] : vars_)
      if (vt == t) c.push_back(n);
    return c[static_cast<size_t>(pick(0, static_cast<int>(c.size()) - 1))];
  }

  // Lists of texts display differently (Python quotes them), so texts are printed as such.
  std::string show(const std::string& e, T) { return e; }

  // Division is left out because it gives floats; int(...) around a float expression brings those
  // in. Compound results are bracketed or are calls, so they can be placed next to any operator.
  std::string int_expr(int d) {
    if (d > 2) return chance(50) ? std::to_string(pick(0, 9)) : var(T::Int);
    switch (pick(0, 10)) {
      case 0: return std::to_string(pick(0, 20));
      case 1: return var(T::Int);
      case 2: return "(" + int_expr(d + 1) + " + " + int_expr(d + 1) + ")";
      case 3: return "(" + int_expr(d + 1) + " * " + std::to_string(pick(0, 3)) + ")";
      case 4: return "len(" + str_expr(d + 1) + ")";
      case 5: return "len(" + var(T::List) + ")";
      case 6: return "max(" + int_expr(d + 1) + ", " + int_expr(d + 1) + (chance(50) ? ", " + int_expr(d + 1) : "") + ")";
      case 7: return "min(" + int_expr(d + 1) + ", " + int_expr(d + 1) + ")";
      case 8: return "int(" + float_expr(d + 1) + ")";
      case 9: return "(" + int_expr(d + 1) + " if " + bool_expr(d + 1) + " else " + int_expr(d + 1) + ")";
      // The default argument makes a missing key yield an int and not None.
      default: return var(T::Dict) + ".get(" + int_expr(d + 1) + ", " + std::to_string(pick(0, 5)) + ")";
    }
  }

  std::string float_expr(int d) {
    if (d > 2) return chance(50) ? "2.5" : var(T::Float);
    switch (pick(0, 7)) {
      case 0: { const char* lits[] = {"0.5", "1.25", "3.0", "0.1", "7.75"}; return lits[pick(0, 4)]; }
      case 1: return var(T::Float);
      case 2: return "(" + float_expr(d + 1) + " + " + float_expr(d + 1) + ")";
      case 3: return "(" + float_expr(d + 1) + " - " + float_expr(d + 1) + ")";
      case 4: return "(" + int_expr(d + 1) + " / " + std::to_string(pick(1, 8)) + ")";
      case 5: return "(" + float_expr(d + 1) + " * " + (chance(50) ? "0.5" : int_expr(d + 1)) + ")";
      case 6: return "float(" + int_expr(d + 1) + ")";
      // abs keeps the left side from being negative, where rounding down and cutting off are the
      // same: 2.5 // 0.75 is 3.0.
      default: return "(abs(" + float_expr(d + 1) + ") // 0.75)";
    }
  }

  std::string str_expr(int d) {
    if (d > 2) return chance(50) ? "'q'" : var(T::Str);
    switch (pick(0, 10)) {
      case 0: { const char* lits[] = {"'ab'", "'x y'", "'Héllo'", "''", "'a,b,,c'", "' pad '"}; return lits[pick(0, 5)]; }
      case 1: return var(T::Str);
      case 2: return "(" + str_expr(d + 1) + " + " + str_expr(d + 1) + ")";
      case 3: return "(" + str_expr(d + 1) + " * " + std::to_string(pick(0, 2)) + ")";
      // The method applies to the whole operand because sums, repeats and conditions come in
      // brackets.
      case 4: { const char* m[] = {"upper", "lower", "strip", "capitalize"}; return str_expr(d + 1) + "." + m[pick(0, 3)] + "()"; }
      case 5: return str_expr(d + 1) + ".replace('a', 'Z')";
      case 6: return "str(" + (chance(50) ? int_expr(d + 1) : float_expr(d + 1)) + ")";
      case 7: return "f'{" + var(T::Int) + "}-{" + var(T::Str) + "}'";
      // split(',') keeps empty pieces, 'a,b,,c' giving a-b--c, while split() in the next case
      // drops them, ' pad ' giving pad.
      case 8: return "'-'.join(" + str_expr(d + 1) + ".split(','))";
      case 9: return "'+'.join(" + str_expr(d + 1) + ".split())";
      default: return "(" + str_expr(d + 1) + " if " + bool_expr(d + 1) + " else " + str_expr(d + 1) + ")";
    }
  }

  std::string list_expr(int d) {
    if (d > 2) return var(T::List);
    switch (pick(0, 6)) {
      case 0: return "[" + int_expr(d + 1) + ", " + int_expr(d + 1) + "]";
      case 1: return var(T::List);
      case 2: return "(" + list_expr(d + 1) + " + " + list_expr(d + 1) + ")";
      case 3: return "sorted(" + list_expr(d + 1) + (chance(30) ? ", reverse=True" : "") + ")";
      case 4: return "list(range(" + std::to_string(pick(0, 3)) + ", " + std::to_string(pick(0, 6)) + "))";
      // Python returns an iterator here and a view from keys(), so list() turns both into
      // something that prints and compares as a list.
      case 5: return "list(reversed(" + list_expr(d + 1) + "))";
      default: return "list(" + var(T::Dict) + ".keys())";
    }
  }

  std::string bool_expr(int d) {
    if (d > 2) return var(T::Bool);
    switch (pick(0, 7)) {
      case 0: { const char* ops[] = {"<", ">", "<=", ">=", "==", "!="}; return "(" + int_expr(d + 1) + " " + ops[pick(0, 5)] + " " + int_expr(d + 1) + ")"; }
      case 1: return "(" + str_expr(d + 1) + " < " + str_expr(d + 1) + ")";
      case 2: return "(" + str_expr(d + 1) + " in " + str_expr(d + 1) + ")";
      case 3: return "(" + int_expr(d + 1) + " in " + list_expr(d + 1) + ")";
      case 4: return "(not " + bool_expr(d + 1) + ")";
      // Both sides are bools: and/or hand back one of their operands, so other types would not
      // give a bool.
      case 5: return "(" + bool_expr(d + 1) + (chance(50) ? " and " : " or ") + bool_expr(d + 1) + ")";
      case 6: return "(" + float_expr(d + 1) + " > " + float_expr(d + 1) + ")";
      default: return var(T::Bool);
    }
  }

  std::string expr_of(T t) {
    switch (t) {
      case T::Int: return int_expr(0);
      case T::Float: return float_expr(0);
      case T::Str: return str_expr(0);
      case T::List: return list_expr(0);
      case T::Bool: return bool_expr(0);
      case T::Dict: return "{" + int_expr(1) + ": " + int_expr(1) + "}";
    }
    return "0";
  }

  // Keeps values small so both sides stay in the fixed-width range: ints are capped with
  // min(), texts and lists are reset when they grow long.
  void assign(int ind, T t, bool fresh) {
    std::string e = expr_of(t);
    std::string target = fresh ? define(t) : var(t);  // after the value: it may not use the new name
    // Python binds a second name to the same list; here values are copied. An explicit
    // copy makes both sides agree.
    if (t == T::List && e.find_first_of("([ ") == std::string::npos) e = "list(" + e + ")";
    if (t == T::Int) line(ind, target + " = min(" + e + ", 100000)");
    else if (t == T::Float) line(ind, target + " = max(min(" + e + ", 1000.0), -1000.0)");
    else if (t == T::Str || t == T::List) {
      // tmp holds the value so the expression is evaluated once, and its length can be tested
      // before the target changes.
      line(ind, "tmp = " + e);
      line(ind, target + " = tmp if len(tmp) < 40 else " + (t == T::Str ? "'reset'" : "[0]"));
    } else line(ind, target + " = " + e);
  }

  void stmt(int ind, int depth) {
    // Kinds 8 to 10 open blocks and nest another stmt; from depth 2 on the choice ends at 7, so
    // nesting stops.
    int kind = pick(0, depth >= 2 ? 7 : 11);
    T types[] = {T::Int, T::Float, T::Str, T::List, T::Dict, T::Bool};
    switch (kind) {
      case 0: case 1: {
        T t = types[pick(0, 5)];
        assign(ind, t, !chance(60) && ind == 0);  // new names only where they surely run
        break;
      }
      case 2: line(ind, "print(" + int_expr(0) + ", " + str_expr(0) + ", " + float_expr(0) + ")"); break;
      case 3: line(ind, "print(" + list_expr(0) + ", " + bool_expr(0) + ")"); break;
      case 4: {
        std::string i = var(T::Int);
        line(ind, i + " += " + std::to_string(pick(0, 5)));
        // The sum can pass the cap that assign set, so it is applied again.
        line(ind, i + " = min(" + i + ", 100000)");
        break;
      }
      case 5: {
        std::string l = var(T::List);
        switch (pick(0, 4)) {
          // The result goes into r, which is not in the pool and so is not printed: Python returns
          // None here, while this language gives back the changed list.
          case 0: line(ind, "r = " + l + ".append(" + int_expr(1) + ")"); break;
          case 1: line(ind, "r = " + l + ".extend([" + int_expr(1) + "])"); break;
          case 2: line(ind, "r = " + l + ".insert(" + std::to_string(pick(-2, 3)) + ", " + int_expr(1) + ")"); break;
          case 3: line(ind, "r = " + l + ".sort()"); break;
          default: line(ind, "r = " + l + ".reverse()"); break;
        }
        line(ind, "if len(" + l + ") > 30:");
        line(ind + 1, l + " = [1]");
        break;
      }
      case 6: {
        std::string l = var(T::List), i = var(T::Int);
        line(ind, "if len(" + l + ") > 0:");
        line(ind + 1, i + " = " + l + ".pop(" + (chance(50) ? "" : "0") + ")");
        break;
      }
      case 7: {
        std::string d = var(T::Dict);
        switch (pick(0, 2)) {
          case 0: line(ind, "r = " + d + ".update({" + int_expr(1) + ": " + int_expr(1) + "})"); break;
          case 1: line(ind, "r = " + d + ".setdefault(" + int_expr(1) + ", " + int_expr(1) + ")"); break;
          default: line(ind, "r = " + d + ".pop(" + int_expr(1) + ", 0)"); break;
        }
        line(ind, "if len(" + d + ") > 20:");
        line(ind + 1, d + " = {}");
        break;
      }
      case 8: {
        line(ind, "if " + bool_expr(0) + ":");
        stmt(ind + 1, depth + 1);
        if (chance(50)) {
          line(ind, "elif " + bool_expr(0) + ":");
          stmt(ind + 1, depth + 1);
        }
        if (chance(50)) {
          line(ind, "else:");
          stmt(ind + 1, depth + 1);
        }
        break;
      }
      case 9: {
        std::string q = "q" + std::to_string(counter_++);
        int form = pick(0, 3);
        if (form == 0) line(ind, "for " + q + " in range(" + std::to_string(pick(1, 4)) + "):");
        else if (form == 1) line(ind, "for " + q + " in " + str_expr(1) + ":");
        else if (form == 2) line(ind, "for " + q + ", v" + q + " in list(" + var(T::Dict) + ".items()):");
        else line(ind, "for " + q + " in list(" + var(T::List) + "):");  // Python would see changes
        T qt = form == 1 ? T::Str : T::Int;
        vars_.emplace_back(q, qt);
        if (form == 2) vars_.emplace_back("v" + q, T::Int);
        stmt(ind + 1, depth + 1);
        if (chance(40)) {
          line(ind + 1, "if " + bool_expr(1) + ":");
          line(ind + 2, chance(50) ? "break" : "continue");
        }
        stmt(ind + 1, depth + 1);
        // Loop variables go out of the pool: an empty loop leaves them unset.
        vars_.erase(std::remove_if(vars_.begin(), vars_.end(),
                                   [&](const auto& v) { return v.first == q || v.first == "v" + q; }),
                    vars_.end());
        break;
      }
      case 10: {
        line(ind, "try:");
        stmt(ind + 1, depth + 1);
        // Texts that read as floats convert with int() here but not in Python; these two
        // forms fail, or succeed, on both sides.
        line(ind + 1, chance(50) ? "x = int('x' + " + str_expr(1) + ")" : "x = int(str(" + int_expr(1) + "))");
        stmt(ind + 1, depth + 1);
        line(ind, "except ValueError:");
        line(ind + 1, "print('caught')");
        break;
      }
      default: line(ind, "print(" + bool_expr(0) + ", " + str_expr(0) + ")"); break;
    }
  }

  std::mt19937 rng_;
  std::vector<std::pair<std::string, T>> vars_;
  std::string out_;
  int counter_ = 0;
};

// Gives one piece more than there are line feeds: "a\nb\n" gives a, b and an empty text, and ""
// gives one empty text. Callers drop the last piece where the text ends in a line feed.
std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t nl = s.find('\n', start);
    if (nl == std::string::npos) nl = s.size();
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Python writes very large and very small floats with an exponent, this language writes
// them out; such tokens are compared by value, every other token byte for byte.
bool same_line(const std::string& ours, const std::string& py) {
  if (ours == py) return true;
  // Separators become tokens themselves, so [1, 2] and [1 2] differ in count and the layout is
  // still compared.
  auto tokens = [](const std::string& s) {
    std::vector<std::string> t;
    std::string cur;
    for (char c : s) {
      if (c == ' ' || c == ',' || c == '[' || c == ']' || c == '{' || c == '}' || c == ':') {
        if (!cur.empty()) t.push_back(cur);
        cur.clear();
        t.push_back(std::string(1, c));
      } else {
        cur += c;
      }
    }
    if (!cur.empty()) t.push_back(cur);
    return t;
  };
  auto a = tokens(ours), b = tokens(py);
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] == b[i]) continue;
    // Only a token that Python wrote with an e may differ: 0.00001 and 1e-05 read as the same
    // double and pass. Words such as reset also hold an e, but strtod stops before their end, and
    // the pair fails.
    if (b[i].find('e') == std::string::npos) return false;
    char* end1 = nullptr;
    char* end2 = nullptr;
    double x = std::strtod(a[i].c_str(), &end1), y = std::strtod(b[i].c_str(), &end2);
    if (*end1 || *end2 || x != y) return false;
  }
  return true;
}

TEST(Differential, GeneratedProgramsPrintWhatPythonPrints) {
  // A deeper local run: TOLVANE_DIFF_PROGRAMS=5000 TOLVANE_DIFF_SEED=7 test_executor.
  const char* n_env = std::getenv("TOLVANE_DIFF_PROGRAMS");
  const char* seed_env = std::getenv("TOLVANE_DIFF_SEED");
  // atoi gives 0 for text that is not a number; then no line is compared and the last check fails,
  // since 0 is not above 0.
  const int kPrograms = n_env ? std::atoi(n_env) : 300;
  Gen gen(seed_env ? static_cast<uint32_t>(std::atoi(seed_env)) : 20261217u);
  std::vector<std::string> programs;
  for (int i = 0; i < kPrograms; ++i) programs.push_back(gen.program());

  auto dir = core::TempDir::create("interp-diff-");
  ASSERT_TRUE(dir.ok());
  core::json::Json arr = core::json::Json::array();
  for (const auto& p : programs) arr.push_back(p);
  auto progs_path = dir->path() / "programs.json";
  {
    // The end of the block closes the stream, so the file is complete before python3 opens it.
    std::ofstream f(progs_path);
    f << arr.dump();
  }
  auto runner_path = dir->path() / "runner.py";
  {
    std::ofstream f(runner_path);
    // One python3 process runs the whole set. The header line marks where each program's output
    // begins, a new {} for globals keeps names from passing between programs, and a caught error
    // becomes a PYERROR line so the others still run.
    f << "import json, sys\n"
         "progs = json.load(open(sys.argv[1], encoding='utf-8'))\n"
         "for i, src in enumerate(progs):\n"
         "    print('=====', i)\n"
         "    try:\n"
         "        exec(compile(src, 'p%d' % i, 'exec'), {})\n"
         "    except Exception as e:\n"
         "        print('PYERROR', type(e).__name__, e)\n";
  }
  core::process::Options opts;
  opts.argv = {"python3", runner_path.string(), progs_path.string()};
  // Programs print texts such as 'Héllo', so the output encoding must not depend on the locale.
  opts.env_set = {{"PYTHONIOENCODING", "utf-8"}};
  core::process::RunLimits limits;
  limits.timeout = std::chrono::seconds(60);
  limits.max_output = 256u << 20;
  auto res = core::process::run(opts, limits);
  ASSERT_TRUE(res.ok()) << res.error().message;
  ASSERT_TRUE(res->status.success()) << res->err;

  // Split python's output per program.
  std::vector<std::string> py(kPrograms);
  int cur = -1;
  auto all_lines = split_lines(res->out);
  if (!all_lines.empty() && all_lines.back().empty()) all_lines.pop_back();  // the final line feed
  for (const auto& l : all_lines) {
    // The index follows the six characters of the header mark. No text in the generated programs
    // contains =, so a program cannot print such a line itself.
    if (l.rfind("===== ", 0) == 0) {
      cur = std::stoi(l.substr(6));
      continue;
    }
    if (cur >= 0) py[static_cast<size_t>(cur)] += l + "\n";
  }

  int compared_lines = 0;
  for (int i = 0; i < kPrograms; ++i) {
    // A new executor for each program matches the empty globals on the Python side.
    executor::exec::PythonExecutor ex;
    auto r = ex.execute(programs[static_cast<size_t>(i)], nullptr);
    ASSERT_TRUE(r.ok()) << "program " << i << " failed: " << r.error().message << "\n" << programs[static_cast<size_t>(i)];
    ASSERT_EQ(py[static_cast<size_t>(i)].find("PYERROR"), std::string::npos)
        << "python failed on program " << i << ": " << py[static_cast<size_t>(i)] << "\n" << programs[static_cast<size_t>(i)];
    auto ours = split_lines(r->output);
    auto theirs = split_lines(py[static_cast<size_t>(i)]);
    // py holds a line feed after each line, so an empty piece follows the last one. r->output is
    // split as it comes and is expected without a closing line feed.
    if (!theirs.empty() && theirs.back().empty()) theirs.pop_back();
    ASSERT_EQ(ours.size(), theirs.size()) << "program " << i << "\n" << programs[static_cast<size_t>(i)]
                                          << "\nours:\n" << r->output << "\npython:\n" << py[static_cast<size_t>(i)];
    for (size_t k = 0; k < ours.size(); ++k) {
      ASSERT_TRUE(same_line(ours[k], theirs[k]))
          << "program " << i << " line " << k << "\nours:   " << ours[k] << "\npython: " << theirs[k] << "\n"
          << programs[static_cast<size_t>(i)];
      ++compared_lines;
    }
  }
  // The six starting variables are printed at the end of each program, one per line, so at least 6
  // lines per program are due.
  EXPECT_GT(compared_lines, kPrograms * 5);
}

}  // namespace

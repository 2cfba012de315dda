/*
 * Decides page permissions by matching each grant's window pattern against the window label with a
 * backtracking glob.
 */
#include "app/grants.hpp"

namespace tovalin {

bool window_pattern_matches(std::string_view p, std::string_view s) {
  // Iterative glob with one backtrack point: linear in practice, no recursion.
  std::size_t pi = 0, si = 0, star = std::string_view::npos, mark = 0;
  while (si < s.size()) {
    if (pi < p.size() && (p[pi] == '?' || p[pi] == s[si])) {
      ++pi;
      ++si;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = si;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      si = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

bool GrantTable::allows(std::string_view label, std::string_view op, bool own_content) const {
  if (!own_content) return false;
  for (const Grant& g : grants_) {
    if (g.op == op && window_pattern_matches(g.window, label)) return true;
  }
  return false;
}

}  // namespace tovalin

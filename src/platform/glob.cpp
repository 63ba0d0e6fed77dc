/*
 * Matches a slash-separated text against a glob pattern by walking both one segment at a time.
 * glob_match starts match_path with the whole strings; next_segment cuts the leading segment off
 * each, match_segment compares the two, and recursion handles the rest.
 */
#include "platform/glob.h"

namespace murmia::platform {
namespace {

// Matches one segment (no '/') against a segment pattern with '*' and '?'.
bool match_segment(std::string_view p, std::string_view t) {
  // Only the latest '*' is remembered: on a mismatch it takes one more character and matching
  // resumes after it. With "a*bc" and "abbc", 'c' meets the second 'b', so the star takes the
  // first 'b' and the rest fits.
  std::size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
  while (ti < t.size()) {
    if (pi < p.size() && (p[pi] == '?' || p[pi] == t[ti])) {
      ++pi;
      ++ti;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = ti;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

std::string_view next_segment(std::string_view& rest) {
  auto slash = rest.find('/');
  std::string_view seg = rest.substr(0, slash);
  rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
  return seg;
}

// `t_done` tells a used-up text from an empty last segment: after "a" nothing is left, after "a/"
// an empty segment still is.
bool match_path(std::string_view p, std::string_view t, bool t_done) {
  if (p.empty()) return t_done;
  std::string_view p_rest = p;
  std::string_view seg = next_segment(p_rest);
  bool p_last = p_rest.empty() && p.find('/') == std::string_view::npos;
  if (seg == "**") {
    // Zero segments, or one more segment consumed by "**".
    if (p_last) return true;
    if (match_path(p_rest, t, t_done)) return true;
    if (t_done) return false;
    std::string_view t_rest = t;
    next_segment(t_rest);
    bool t_now_done = t.find('/') == std::string_view::npos;
    return match_path(p, t_rest, t_now_done);
  }
  if (t_done) return false;
  std::string_view t_rest = t;
  std::string_view t_seg = next_segment(t_rest);
  bool t_now_done = t.find('/') == std::string_view::npos;
  if (!match_segment(seg, t_seg)) return false;
  if (p_last) return t_now_done;
  return match_path(p_rest, t_rest, t_now_done);
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) { return match_path(pattern, text, false); }

}  // namespace murmia::platform

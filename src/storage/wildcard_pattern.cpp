#include "storage/wildcard_pattern.hpp"

#include "core/text.hpp"

namespace brackwen::storage {

std::u32string to_code_points(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for_each_code_point(text, [&](char32_t cp, std::string_view) { out.push_back(cp); });
    return out;
}

bool has_wildcard(std::string_view text) { return text.find_first_of("*?[") != std::string_view::npos; }

std::optional<WildcardPattern> WildcardPattern::compile(std::string_view text) {
    const std::u32string p = to_code_points(text);
    WildcardPattern out;
    for (std::size_t i = 0; i < p.size(); ++i) {
        Element e;
        if (p[i] == U'*') {
            // Runs of "*" are one element: fewer restart points, same language.
            if (!out.elements_.empty() && out.elements_.back().kind == Element::Kind::any_run) continue;
            e.kind = Element::Kind::any_run;
        } else if (p[i] == U'?') {
            e.kind = Element::Kind::any_one;
        } else if (p[i] == U'[') {
            std::size_t j = i + 1;
            e.kind = Element::Kind::set;
            if (j < p.size() && p[j] == U'!') {
                e.negated = true;
                ++j;
            }
            bool first = true;
            bool closed = false;
            while (j < p.size()) {
                if (p[j] == U']' && !first) {
                    closed = true;
                    break;
                }
                char32_t lo = p[j];
                if (j + 2 < p.size() && p[j + 1] == U'-' && p[j + 2] != U']') {
                    e.ranges.emplace_back(lo, p[j + 2]);
                    j += 3;
                } else {
                    e.ranges.emplace_back(lo, lo);
                    ++j;
                }
                first = false;
            }
            if (!closed) return std::nullopt;
            i = j;
        } else {
            e.kind = Element::Kind::literal;
            e.ch = p[i];
        }
        if (e.kind != Element::Kind::any_run) ++out.literal_count_;
        out.elements_.push_back(std::move(e));
    }
    return out;
}

bool WildcardPattern::matches(std::string_view text) const { return match(to_code_points(text), false); }
bool WildcardPattern::matches(const std::u32string& text) const { return match(text, false); }

bool WildcardPattern::matches_name(const std::u32string& name) const {
    if (!name.empty() && name[0] == U'.') {
        if (elements_.empty() || elements_[0].kind != Element::Kind::literal || elements_[0].ch != U'.') return false;
    }
    return match(name, true);
}

bool WildcardPattern::match(const std::u32string& t, bool path_name) const {
    // More single-character elements than characters can never match.
    if (literal_count_ > t.size()) return false;
    // Names handed in for path matching are single components: no "/" to guard.
    (void)path_name;
    auto one = [](const Element& e, char32_t c) {
        switch (e.kind) {
        case Element::Kind::literal: return e.ch == c;
        case Element::Kind::any_one: return true;
        case Element::Kind::set: {
            bool in = false;
            for (const auto& [lo, hi] : e.ranges)
                if (c >= lo && c <= hi) {
                    in = true;
                    break;
                }
            return in != e.negated;
        }
        case Element::Kind::any_run: return false;
        }
        return false;
    };
    // The pattern is segments of single-character elements between "*"s.
    // The first is anchored at the start, the last at the end, and each one
    // between is taken at its leftmost place: a later place never leaves
    // more room for the rest. No step is ever revisited, so hostile
    // patterns cost at most text × segment length, never exponential time.
    const auto& el = elements_;
    auto fits = [&](std::size_t from, std::size_t to, std::size_t at) {
        for (std::size_t k = from; k < to; ++k)
            if (!one(el[k], t[at + k - from])) return false;
        return true;
    };
    std::size_t first_end = 0;
    while (first_end < el.size() && el[first_end].kind != Element::Kind::any_run) ++first_end;
    if (first_end == el.size()) return t.size() == el.size() && fits(0, el.size(), 0);
    if (!fits(0, first_end, 0)) return false;
    std::size_t last_begin = el.size();
    while (last_begin > 0 && el[last_begin - 1].kind != Element::Kind::any_run) --last_begin;
    const std::size_t last_len = el.size() - last_begin;
    if (first_end + last_len > t.size()) return false;
    const std::size_t tail_at = t.size() - last_len;
    if (!fits(last_begin, el.size(), tail_at)) return false;

    std::size_t pos = first_end; // text consumed by the first segment
    std::size_t k = first_end;
    while (k < last_begin) {
        if (el[k].kind == Element::Kind::any_run) {
            ++k;
            continue;
        }
        std::size_t seg_end = k;
        while (seg_end < last_begin && el[seg_end].kind != Element::Kind::any_run) ++seg_end;
        const std::size_t len = seg_end - k;
        bool found = false;
        for (; pos + len <= tail_at; ++pos)
            if (fits(k, seg_end, pos)) {
                found = true;
                break;
            }
        if (!found) return false;
        pos += len;
        k = seg_end;
    }
    return pos <= tail_at;
}

} // namespace brackwen::storage

// fmt's compiled part, built once here. Every other translation unit uses
// fmt's headers in their library mode (no FMT_HEADER_ONLY), which keeps the
// formatting engine out of each object file: compiling it into every unit
// cost about a third of the tree's build time. The module ships no shared
// fmt, so these definitions link statically with dovra-support.
#include <fmt/format-inl.h>

FMT_BEGIN_NAMESPACE
namespace detail {

template FMT_API auto dragonbox::to_decimal(float x) noexcept -> dragonbox::decimal_fp<float>;
template FMT_API auto dragonbox::to_decimal(double x) noexcept -> dragonbox::decimal_fp<double>;
template FMT_API auto thousands_sep_impl(locale_ref) -> thousands_sep_result<char>;
template FMT_API auto decimal_point_impl(locale_ref) -> char;

}  // namespace detail
FMT_END_NAMESPACE

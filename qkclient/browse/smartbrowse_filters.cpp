// The smart filter flags of a browse request and the filters they make.
//
// A flag is an element "flag" of the request's "catalog" section:
//   <flag name="sb-<column title>-<filter type>[-boolean|-pulldown]" type="<flag type>" value="..."/>
// The title names the column (any letter case), the type 1 to 32 the comparison. A flag of three
// parts is a filter by itself; a "-pulldown" flag carries the value chosen in a list and its
// "-boolean" partner the check box that enables it, in either order, in the same request. The flag
// type chooses the value's type: "string", "password" and "pulldown" text, "integer", "double",
// "datetime" (its first 19 characters).
#include <cstring>
#include <functional>
#include <map>
#include <utility>

#include "base/debug.h"
#include "browse/smartbrowse.h"
#include "text/format.h"
#include "xml/plugin_catalog.h"
#include "xml/workorder.h"

namespace {

namespace bf = browse_filters;

struct nocase_order {
  bool operator()(const ustring& a, const ustring& b) const { return a.less_nocase(b); }
};

template <class Filter, class... A>
smartbrowse::filterp make_filter(A&&... args) {
  return pellox::shared_ptr<Filter>::make_combined(std::forward<A>(args)...);
}

// The comparison a numeric or date filter type names; no filter (and the trace) for a type that
// names none.
template <class T, class Conv>
smartbrowse::filterp numeric_filter(int32_t column, const T& value, int32_t filter_type) {
  if (filter_type < 1 || filter_type > 32) {
    debug::printf("smartbrowse::add_filter unable to apply filter with type='%d'", filter_type);
    return {};
  }
  switch (filter_type) {
    case bf::type_equal:
      return make_filter<bf::binary_predicate_filter<std::equal_to<>, T, Conv>>(column, value);
    case bf::type_greater:
    case bf::type_after:
      return make_filter<bf::binary_predicate_filter<std::greater<>, T, Conv>>(column, value);
    case bf::type_less:
    case bf::type_before:
      return make_filter<bf::binary_predicate_filter<std::less<>, T, Conv>>(column, value);
    default:
      break;
  }
  if (filter_type & bf::type_greater)
    return make_filter<bf::binary_predicate_filter<std::greater_equal<>, T, Conv>>(column, value);
  if (filter_type & bf::type_less)
    return make_filter<bf::binary_predicate_filter<std::less_equal<>, T, Conv>>(column, value);
  debug::printf("smartbrowse::add_filter unable to apply filter with type='%d'(2)", filter_type);
  return {};
}

}  // namespace

template <>
bool smartbrowse::add_filter<ustring>(int32_t column, const ustring& value, int32_t filter_type) {
  filterp f;
  switch (filter_type) {
    case bf::type_equal:
      f = make_filter<bf::binary_predicate_filter<bf::text_equal, ustring, bf::no_conversion>>(column, value);
      break;
    case bf::type_less:
    case bf::type_before:
      f = make_filter<bf::binary_predicate_filter<bf::text_less, ustring, bf::no_conversion>>(column, value);
      break;
    case bf::type_matching:
      f = make_filter<bf::regex_filter>(column, value);
      break;
    default:
      return false;
  }
  filters.push_back(f);
  return true;
}

template <>
bool smartbrowse::add_filter<int32_t>(int32_t column, const int32_t& value, int32_t filter_type) {
  filterp f = numeric_filter<int32_t, bf::to_int>(column, value, filter_type);
  if (f) filters.push_back(f);
  return static_cast<bool>(f);
}

template <>
bool smartbrowse::add_filter<double>(int32_t column, const double& value, int32_t filter_type) {
  filterp f = numeric_filter<double, bf::to_double>(column, value, filter_type);
  if (f) filters.push_back(f);
  return static_cast<bool>(f);
}

template <>
bool smartbrowse::add_filter<datetime>(int32_t column, const datetime& value, int32_t filter_type) {
  filterp f = numeric_filter<datetime, bf::to_datetime>(column, value, filter_type);
  if (f) filters.push_back(f);
  return static_cast<bool>(f);
}

void smartbrowse::parse_smart_filters() {
  xml_messagep section;
  if (!get_flags(workorder::section_type::catalog, section) || section->children.empty()) {
    debug::printf("smartbrowse::parse_smart_filters no filters found to apply");
    return;
  }
  const plugin_catalog::vocabulary& words = plugin_catalog::words();
  // Both live for this parse only: a check box and its list arrive in one request.
  std::map<ustring, bool, nocase_order> enablement;
  std::map<ustring, ustring, nocase_order> pending;
  for (const xml_messagep& flag : section->children) {
    if (!flag || !flag->tag.equals_nocase(words.elem_flag)) {
      debug::printf("smartbrowse::parse_smart_filters null or non-flag found");
      continue;
    }
    const ustring name = flag->get_unescaped(words.attr_name);
    if (name.bytelength() < 3 || memcmp(name.c_str(), "sb-", 3) != 0) continue;
    debug::printf("smartbrowse::parse_smart_filters found smart filter flag: '%s'", name.c_str());
    const stringlist parts = name.split('-', true);
    if (parts.size() < 3) {
      debug::printf("smartbrowse::parse_smart_filters incorrect format for smart filter flag name (flag='%s')!",
                    name.c_str());
      continue;
    }
    const int32_t column = column_by_title(parts[1]);
    if (column == listing_column::none) {
      debug::printf("smartbrowse::parse_smart_filters invalid column specified (flag='%s')!", name.c_str());
      continue;
    }
    const int32_t filter_type = parts[2].toint(10);
    if (filter_type < 1 || filter_type > 32) {
      debug::printf("smartbrowse::parse_smart_filters invalid filter type (filtertype='%d', flag='%s') specified!",
                    filter_type, name.c_str());
      continue;
    }
    const ustring kind = bf::kind_text(filter_type);
    ustring value = flag->get_unescaped(words.attr_value);
    ustring flag_type = flag->get_unescaped(words.attr_type);
    if (parts.size() >= 4) {
      const ustring prefix = format_string_std("%s-%s-%s", parts[0].c_str(), parts[1].c_str(), parts[2].c_str());
      const ustring& suffix = parts[3];
      debug::printf("smartbrowse::parse_smart_filters prefix='%s', suffix='%s'", prefix.c_str(), suffix.c_str());
      if (suffix == words.type_boolean) {
        const bool enabled = value == "true";
        enablement[prefix] = enabled;
        auto chosen = pending.find(prefix);
        if (!enabled || chosen == pending.end()) continue;
        flag_type = words.type_pulldown;
        value = chosen->second;
      } else if (suffix == words.type_pulldown) {
        auto enabled = enablement.find(prefix);
        if (enabled == enablement.end()) {
          pending[prefix] = value;
          continue;
        }
        if (!enabled->second) continue;
      } else {
        debug::printf("smartbrowse::parse_smart_filters found unknown suffix '%s'", suffix.c_str());
        continue;
      }
    }
    debug::printf("smartbrowse::parse_smart_filters attempting to filter items with %s %s %s", parts[1].c_str(),
                  kind.c_str(), value.c_str());
    bool made;
    if (flag_type == words.type_password || flag_type == words.type_string || flag_type == words.type_pulldown) {
      made = add_filter<ustring>(column, value, filter_type);
    } else if (flag_type == words.type_integer) {
      made = add_filter<int32_t>(column, value.toint(10), filter_type);
    } else if (flag_type == words.type_double) {
      made = add_filter<double>(column, value.todouble(), filter_type);
    } else if (flag_type == words.type_datetime) {
      made = add_filter<datetime>(column, datetime::from_ustring(value.substr(0, 19)), filter_type);
    } else {
      debug::printf(
          "smartbrowse::parse_smart_filters invalid smart filter flag type (flagtype='%s', flag='%s') specified!",
          flag_type.c_str(), name.c_str());
      continue;
    }
    // The label names only what filters the listing: a flag that made no filter (text compared
    // "greater than", a number "matching") would show a condition nothing applies.
    if (!made) continue;
    if (!filter_label.isempty()) filter_label += ", ";
    filter_label += format_string_std("%s %s %s", parts[1].c_str(), kind.c_str(), value.c_str());
  }
}
